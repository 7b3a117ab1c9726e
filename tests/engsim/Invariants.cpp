// SPDX-License-Identifier: Apache-2.0
#include "Invariants.h"

#include "KivTracePhrases.h"
#include "protocol/Protocol.h"
#include "support/UnprovenRuns.h"

#include <cstring>
#include <sstream>

namespace sim
{

namespace
{

void Fail(std::vector<Failure> &out, const Op &op, const char *invariant, const std::string &what)
{
    out.push_back({op.index, invariant, what});
}

// A unit some other operation's datagram wrote after this one began: a late
// copy of an old write chunk, which the unit stores as it stores any chunk.
// No engine can keep the network from delivering it, so it is left out.
bool Foreign(const Op &op, const Space &s, int64_t lba)
{
    const size_t u = static_cast<size_t>(lba);
    return s.writerOp[u] != op.index && s.writtenAtUs[u] >= op.startUs;
}

} // namespace

void CheckBlock(const Op &op, const KivDataBlock &block, const UnitModel &unit,
                std::vector<Failure> &out)
{
    std::ostringstream at;
    at << "block lba=" << block.qStartLba << " units=" << block.qUnitCount
       << " size=" << block.dwUnitSize << "; expected lba=" << op.lba + op.handed;
    if (op.kind != OpKind::Read) {
        Fail(out, op, "read.stray", "a block handed out during a write or map: " + at.str());
        return;
    }
    const Space *s = unit.SpaceFor(op.unitSize);
    const int64_t cap = KIV_BLOCK_DATA_SIZE / op.unitSize;
    if (block.dwUnitSize != op.unitSize || block.qStartLba != op.lba + op.handed ||
        block.qUnitCount <= 0 || block.qUnitCount > cap) {
        Fail(out, op, "read.order", at.str());
        return;
    }
    // The datagram that runs past a read's end is kept as it came, surplus
    // units and all; nothing after it is.
    const int64_t surplus = kiv::kMaxStrmData / op.unitSize - 1;
    if (op.count > 0 && op.handed + block.qUnitCount > op.count + surplus) {
        Fail(out, op, "read.extra", "more units than asked for: " + at.str());
        return;
    }
    if (block.qStartLba + block.qUnitCount > s->units) {
        Fail(out, op, "read.extra", "units beyond the unit's end: " + at.str());
        return;
    }
    for (int64_t i = 0; i < block.qUnitCount; ++i) {
        const int64_t lba = block.qStartLba + i;
        // The unit's bytes now, or as they were when a datagram that can
        // still be on its way was sent: no request names the data it
        // brings, so a late one is taken as any other.
        if (!s->HeldSince(lba, block.abData + i * op.unitSize, op.staleFromUs)) {
            Fail(out, op, "read.bytes", "unit " + std::to_string(lba) + " differs; " + at.str());
            return;
        }
    }
}

namespace
{

void CheckWrite(const Op &op, const UnitModel &unit, std::vector<Failure> &out)
{
    const std::vector<kivtest::UnprovenRun> runs = kivtest::UnprovenRuns(op.trace);
    if (op.result == 0 && !runs.empty())
        Fail(out, op, "write.unproved", "ended 0 although the trace names runs not proven");
    if (op.result == KIV_RESULT_UNPROVED && runs.empty())
        Fail(out, op, "write.unproved", "ended unproved without naming a run");
    if (op.result != 0 && op.result != KIV_RESULT_UNPROVED)
        return;
    // Unproved is allowed here: the refused units differ and must then lie in
    // the runs named, which the comparison below checks.
    if (op.result == 0 && unit.Refused(op.unitSize, op.lba, op.count)) {
        Fail(out, op, "write.refused",
             "a write into a refused range ended " + std::to_string(op.result));
        return;
    }
    const Space *s = unit.SpaceFor(op.unitSize);
    int64_t firstBad = -1, bad = 0;
    for (int64_t i = 0; i < op.count; ++i) {
        const int64_t lba = op.lba + i;
        const bool same =
            std::memcmp(op.data.data() + i * op.unitSize, s->Unit(lba), op.unitSize) == 0;
        if (same || Foreign(op, *s, lba))
            continue;
        if (op.result == KIV_RESULT_UNPROVED && kivtest::InRuns(runs, lba))
            continue;
        if (firstBad < 0)
            firstBad = lba;
        ++bad;
    }
    if (bad > 0) {
        Fail(out, op, op.result == 0 ? "write.stored" : "write.unproved",
             std::to_string(bad) + " units not stored and not named, the first at lba " +
                 std::to_string(firstBad));
    }
}

void CheckRead(const Op &op, std::vector<Failure> &out)
{
    if (op.result == 0 && op.count > 0 && op.handed < op.count) {
        Fail(out, op, "read.complete",
             "ended 0 with " + std::to_string(op.handed) + " of " + std::to_string(op.count) +
                 " units handed out");
    }
}

void CheckMap(const Op &op, const UnitModel &unit, const uint8_t *summary,
              std::vector<Failure> &out)
{
    // A late error answer of an earlier operation ends it with that error:
    // a failure, said so. Only a success must bring the map.
    if (op.result != 0)
        return;
    if (summary == nullptr) {
        Fail(out, op, "map.end", "ended without a list");
        return;
    }
    const auto &want = unit.Summary();
    for (size_t i = 0; i <= want.size(); ++i) {
        const uint8_t *el = summary + 9 * i;
        int64_t v = 0;
        std::memcpy(&v, el, 8);
        const int64_t wantV = i < want.size() ? want[i].second : 0;
        const uint8_t wantT = i < want.size() ? want[i].first : 0;
        if (v != wantV || el[8] != wantT) {
            Fail(out, op, "map.list", "entry " + std::to_string(i) + " differs");
            return;
        }
    }
}

} // namespace

void CheckEnd(const Op &op, const UnitModel &unit, const uint8_t *summary,
              std::vector<Failure> &out)
{
    if (op.cancelled)
        return; // what was handed out was checked block by block
    switch (op.kind) {
    case OpKind::Read:
        CheckRead(op, out);
        break;
    case OpKind::Write:
        CheckWrite(op, unit, out);
        break;
    case OpKind::Map:
        CheckMap(op, unit, summary, out);
        break;
    }
}

} // namespace sim
