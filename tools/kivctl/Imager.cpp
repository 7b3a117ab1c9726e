// SPDX-License-Identifier: Apache-2.0
#include "Imager.h"

#include "Failure.h"
#include "Progress.h"
#include "StreamHash.h"
#include "Summary.h"
#include "platform/File.h"

#include <algorithm>
#include <string>

namespace kivctl
{

ReadOutcome Imager::Run()
{
    // Blocks left over from an earlier operation of this process must not be
    // taken for this run's data.
    RemoveAllBlocks();
    m_badUnits = m_map.Count(kBad);
    if (m_progress != nullptr) {
        m_progress->SetBadUnits(m_badUnits);
    }
    std::vector<Piece> stack;
    for (const RangeMap::Run &r : m_map.Runs()) {
        if (r.status != kFinished) {
            m_pending.Set(r.start, r.length, kNotTried);
        }
    }
    const std::vector<RangeMap::Run> todo = m_pending.Runs();
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
        if (it->status == kNotTried) {
            stack.push_back({it->start, it->start + it->length, false});
        }
    }
    while (!stack.empty()) {
        const Piece piece = stack.back();
        stack.pop_back();
        if (!ReadPiece(piece, &stack)) {
            break;
        }
    }
    if (m_save) {
        m_save(true);
    }
    return m_out;
}

bool Imager::ReadPiece(Piece piece, std::vector<Piece> *stack)
{
    int64_t from = m_pending.FindFirst(piece.first, kNotTried);
    int64_t to = piece.end;
    if (from >= to) {
        return true;
    }
    // Units that came in meanwhile are not asked for again.
    const int64_t end = std::min(m_pending.RunEnd(from), from + kMaxRequestBytes / m_spec.unitSize);
    if (end < to) {
        stack->push_back({end, to, piece.narrowing});
        to = end;
    }
    if (m_progress != nullptr) {
        m_progress->SetPhase(piece.narrowing ? "narrowing" : "reading");
        m_progress->SetLba(m_spec.lba + from);
    }
    const int64_t badBefore = m_badStatusSeen;
    const AccessRequest req{kReadAccess, m_spec.lba + from, to - from,
                            static_cast<uint16_t>(m_spec.unitSize), nullptr};
    const OpResult r = m_runner.Run(req, [this](const KivDataBlock &b) { OnBlock(b); });
    if (r.end != OpResult::End::Completed) {
        m_out.end = r.end == OpResult::End::Interrupted ? ReadOutcome::End::Interrupted
                                                        : ReadOutcome::End::Stalled;
        m_out.stoppedAtLba = m_spec.lba + m_pending.FindFirst(from, kNotTried);
        return false;
    }
    const bool ok = r.result == 0 || r.result == KIV_STATUS_IN_PROGRESS;
    const int64_t next = m_pending.FindFirst(from, kNotTried);
    if (!ok) {
        NoteError(r.result);
    }
    if (ok && next >= to) {
        return true;
    }
    if (!ok && m_badStatusSeen > badBefore) {
        // The unit named its bad units; what did not come is asked for again.
        if (next < to) {
            stack->push_back({next, to, piece.narrowing});
        }
        return true;
    }
    if (to - from == 1) {
        MarkBad(from, 1, 0); // a single unit that fails, or never comes
        ++m_narrowedBad;
    } else if (next > from && next < to) {
        stack->push_back({next, to, piece.narrowing}); // stopped part-way: ask for the rest
    } else {
        if (next >= to) {
            // Every unit came, yet the unit failed the read without naming
            // a unit: none of them counts as finished until its half passes.
            m_badUnits -= m_map.CountIn(from, to - from, kBad);
            m_map.Set(from, to - from, kNotTried);
            m_pending.Set(from, to - from, kNotTried);
        }
        const int64_t mid = from + (to - from) / 2;
        stack->push_back({mid, to, true});
        stack->push_back({from, mid, true});
    }
    if (m_narrowedBad >= kMaxNarrowedBad) {
        m_out.end = ReadOutcome::End::TooManyBad;
        m_out.stoppedAtLba = m_spec.lba + m_pending.FindFirst(0, kNotTried);
        return false;
    }
    return true;
}

bool PlaceInRead(int64_t blockLba, int64_t blockUnits, int64_t readLba, int64_t readCount,
                 int64_t *rel, int64_t *from, int64_t *to)
{
    // A unit's data may run past the top of the 64-bit LBA space, where the
    // library's addresses wrap round to negative ones: nothing here may
    // overflow. A block whose place cannot even be told lies outside.
    int64_t end = 0;
    if (blockUnits <= 0 || __builtin_sub_overflow(blockLba, readLba, rel)) {
        return false;
    }
    *from = std::max<int64_t>(*rel, 0);
    *to = __builtin_add_overflow(*rel, blockUnits, &end) ? readCount : std::min(end, readCount);
    return *from < *to;
}

void Imager::OnBlock(const KivDataBlock &b)
{
    if (b.dwUnitSize != static_cast<uint32_t>(m_spec.unitSize) || b.qUnitCount <= 0) {
        return;
    }
    int64_t rel = 0, from = 0, to = 0;
    if (!PlaceInRead(b.qStartLba, b.qUnitCount, m_spec.lba, m_spec.count, &rel, &from, &to)) {
        return;
    }
    const int64_t us = m_spec.unitSize;
    const uint8_t *data = b.abData + (from - rel) * us;
    const int64_t bytes = (to - from) * us;
    std::string error;
    if (m_file != nullptr &&
        !m_file->WriteAt(from * us, data, static_cast<size_t>(bytes), &error)) {
        if (m_file->DiskFull()) {
            throw Failure(kExitLocalIo, DiskFullMessage(m_fileName));
        }
        throw Failure(kExitLocalIo, "cannot write " + m_fileName + ": " + error);
    }
    if (m_hash != nullptr) {
        m_hash->Feed(from * us, data, bytes);
    }
    const int64_t fresh = m_pending.CountIn(from, to - from, kNotTried);
    StoreStatus(from, to, rel, b);
    m_pending.Set(from, to - from, kFinished);
    if (m_progress != nullptr) {
        m_progress->AddBytes(fresh * us);
        m_progress->SetLba(m_spec.lba + to);
    }
    if (m_save) {
        m_save(false);
    }
}

// Blocks of 512-byte units carry a status byte per unit; 1-byte units none.
void Imager::StoreStatus(int64_t from, int64_t to, int64_t rel, const KivDataBlock &b)
{
    const auto statusOf = [&](int64_t unit) {
        const int64_t i = unit - rel;
        return (m_spec.unitSize >= 512 && i < KIV_BLOCK_STATUS_COUNT) ? b.abStatus[i] : 0;
    };
    // Groups neighbours of equal status into one map update: statuses 0 0 3 3 0 give three updates
    // and raise m_badStatusSeen by 2.
    for (int64_t u = from; u < to;) {
        const int status = statusOf(u);
        int64_t end = u + 1;
        while (end < to && statusOf(end) == status) {
            ++end;
        }
        if (status != 0) {
            m_badStatusSeen += end - u;
            MarkBad(u, end - u, status);
        } else {
            m_map.Set(u, end - u, kFinished);
        }
        u = end;
    }
}

void Imager::MarkBad(int64_t first, int64_t count, int status)
{
    m_badUnits += count - m_map.CountIn(first, count, kBad);
    if (m_progress != nullptr) {
        m_progress->SetBadUnits(m_badUnits);
    }
    m_map.Set(first, count, kBad);
    m_pending.Set(first, count, kFinished);
    const int64_t lba = m_spec.lba + first;
    if (m_out.firstBadLba < 0 || lba < m_out.firstBadLba) {
        m_out.firstBadLba = lba;
        m_out.firstBadStatus = status;
    }
}

void Imager::NoteError(int32_t result)
{
    if (m_out.firstErrorCode < 0) {
        m_out.firstErrorCode = result;
    }
}

} // namespace kivctl
