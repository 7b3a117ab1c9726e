// SPDX-License-Identifier: Apache-2.0
#include "Host.h"

#include "Bounds.h"
#include "Invariants.h"
#include "support/KivDataStrmTestSeam.h"

#include <algorithm>

namespace sim
{

namespace
{

// Sizes of the unit's two address spaces, in units of 512 bytes and of 1 byte. MakeOp counts back
// from them to place a read that runs to the unit's end.
constexpr int64_t kSectorSpace = 4096;
constexpr int64_t kByteSpace = 65536;
// The engine's line at the first refusal of a stretch; each stretch costs
// the store's retry.
constexpr const char *kStoreRefused = " could not be stored; asked again\n";

uint64_t CountOf(const std::string &text, const std::string &phrase)
{
    uint64_t n = 0;
    for (size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1))
        ++n;
    return n;
}

} // namespace

Host::Host(EventQueue &queue, CKivDataStrm &strm, UnitModel &unit, Network &net, Random rng,
           const HostPlan &plan, std::string &trace)
    : m_queue(queue), m_strm(strm), m_unit(unit), m_net(net), m_rng(rng), m_plan(plan),
      m_trace(trace)
{
    m_drainEveryUs = m_rng.Between(1000, 5000); // drawn either way: a seed replays alike
    if (plan.drainEveryUs > 0)
        m_drainEveryUs = plan.drainEveryUs;
}

// Schedules the first operation and the latest time at which the faults stop. Begin calls
// StopFaults sooner if operation faultOps starts before that.
void Host::Start()
{
    m_queue.At(m_plan.faultBudgetUs, [this] { StopFaults(); });
    m_queue.After(1000, [this] { Begin(); });
}

void Host::StopFaults()
{
    // Only the first call counts. A later one would move m_faultsEndUs forward and give the
    // running operation more time than its bound allows.
    if (m_faultsEndUs >= 0)
        return;
    m_faultsEndUs = m_queue.Now();
    m_net.StopFaults();
    m_unit.StopFaults();
}

// Random reads and writes of random sizes at addresses that often overlap,
// the occasional summary map, sometimes the recovery timer, now and then a
// cancel.
Op Host::MakeOp(int index)
{
    // The order and number of draws are part of a seed's replay: one draw more or less changes
    // everything drawn after it.
    Op op;
    op.index = index;
    // 0 to 49 is a read, 50 to 94 a write and 95 to 99 a map, so 50, 45 and 5 in a hundred.
    const uint64_t k = m_rng.Below(100);
    op.kind = k < 50 ? OpKind::Read : k < 95 ? OpKind::Write : OpKind::Map;
    const bool sectors = m_rng.Chance(700);
    op.unitSize = sectors ? 512 : 1;
    const int64_t space = sectors ? kSectorSpace : kByteSpace;
    if (op.kind == OpKind::Read) {
        op.lba = sectors ? m_rng.Between(0, 500) : m_rng.Between(0, 40000);
        op.count = sectors ? m_rng.Between(1, 600) : m_rng.Between(1, 20000);
        // For sectors the start falls in 3896 to 4095, at most 200 before the end. A count of -1
        // leaves the length to the unit, so CheckRead has no count to hold the read to.
        if (m_rng.Chance(40)) { // to the unit's end
            op.lba = space - (sectors ? m_rng.Between(1, 200) : m_rng.Between(1, 3000));
            op.count = -1;
        }
    } else if (op.kind == OpKind::Write) {
        op.lba = sectors ? m_rng.Between(0, 500) : m_rng.Between(0, 40000);
        op.count = sectors ? m_rng.Between(1, 64) : m_rng.Between(1, 5000);
        op.data.resize(static_cast<size_t>(op.count) * op.unitSize);
        for (uint8_t &b : op.data)
            b = static_cast<uint8_t>(m_rng.Next());
    }
    // 2 stands here twice, so it is drawn as often as 5 and 20 together.
    static const int32_t kFloors[] = {2, 2, 5, 20};
    if (m_rng.Chance(300))
        op.recoveryFloorMs = kFloors[m_rng.Below(4)];
    if (m_rng.Chance(50)) {
        op.cancelAfterUs = m_rng.Between(0, 30000);
        op.clearAfterCancel = m_rng.Chance(500);
    }
    return op;
}

void Host::Begin()
{
    // Operations are numbered by how many have been recorded. With faultOps 24, operations 0 to 23
    // may meet faults and number 24 starts after they have stopped.
    const int index = static_cast<int>(m_ops.size());
    if (index == m_plan.faultOps)
        StopFaults();
    m_op = MakeOp(index);
    m_op.startUs = m_queue.Now();
    // What an earlier operation still has on its way strikes this one as a
    // held-back datagram does: a request streams across it when it comes, as
    // one the unit holds does, and data of the same places look like gaps.
    m_op.heldAtStart = m_unit.Held() + m_net.OnTheirWay();
    // CheckBlock accepts bytes the unit held at any time since this moment, because a datagram
    // sent before the start may be held back and arrive during the operation.
    m_op.staleFromUs = m_op.startUs - m_net.MaxHoldUs();
    // The checks at the end read the trace for refusals and unproven runs, so it may hold only
    // this operation's lines.
    m_trace.clear();
    KivDataStrmTestSeam::Recovery(m_strm).Configure(m_op.recoveryFloorMs);
    // The counters run on across operations. These starting values are taken before AccessData, so
    // that the requests it sends itself are counted too.
    m_requests0 = m_strm.Counters().nRequestsSent.load();
    m_status0 = m_strm.Counters().nStatusRequests.load();
    m_hits0 = m_net.Hits() + m_unit.SecondAnswers();
    m_active = true;
    const int32_t kind = m_op.kind == OpKind::Write ? StrmPktAccess_Write
                         : m_op.kind == OpKind::Map ? StrmPktAccess_SummaryMap
                                                    : 1;
    // The write's bytes stay in m_op until the operation is recorded, so the pointer holds while
    // it runs, and CheckWrite compares the unit with the same bytes.
    const int32_t r = m_strm.AccessData(kind, 0, m_op.lba, m_op.count, 0, 0, m_op.unitSize,
                                        m_op.kind == OpKind::Write ? m_op.data.data() : nullptr);
    if (r != 0) {
        m_failures.push_back({index, "access.start", "AccessData gave " + std::to_string(r)});
        m_done = true;
        return;
    }
    if (m_op.cancelAfterUs >= 0)
        m_queue.After(m_op.cancelAfterUs, [this, index] { MaybeCancel(index); });
    m_queue.After(m_drainEveryUs, [this] { Drain(); });
}

void Host::MaybeCancel(int index)
{
    // The operation may have ended, or the next one begun, before this event comes; the index
    // tells them apart. Only a cancel that met a running operation sets cancelled, since that flag
    // exempts it from CheckEnd.
    if (!m_active || m_op.index != index || !m_strm.IsInProgress())
        return;
    m_strm.CancelCurrentOperation();
    m_op.cancelled = true;
}

// The units a cancelled read had stored into its last block, which stayed
// open, completed by the next read's data.
bool Host::LeftOverFromCancel(const KivDataBlock &b) const
{
    // If the cancelled read began at 100 and 40 units were handed out, a block at 140 is its
    // leftover, unless the current read expects its own next block at 140.
    const Op &prev = m_lastCancelledRead;
    return prev.cancelled && b.dwUnitSize == prev.unitSize &&
           b.qStartLba == prev.lba + prev.handed &&
           !(m_op.kind == OpKind::Read && b.qStartLba == m_op.lba + m_op.handed);
}

// Takes every complete block, as a host's reading loop does.
void Host::Drain()
{
    if (!m_active)
        return;
    for (const KivDataBlock *b = m_strm.GetFirstBlock(); b != nullptr; b = m_strm.GetFirstBlock()) {
        const size_t before = m_failures.size();
        if (LeftOverFromCancel(*b)) {
            m_failures.push_back(
                {m_op.index, "cancel.block",
                 "a block of the cancelled read before, lba=" + std::to_string(b->qStartLba) +
                     " units=" + std::to_string(b->qUnitCount) +
                     ", handed out during this operation"});
        } else {
            CheckBlock(m_op, *b, m_unit, m_failures);
        }
        // CheckBlock reports only by adding to the list, so a longer list means this block failed.
        // The operation is recorded here and the case ends.
        if (m_failures.size() != before) {
            m_op.endUs = m_queue.Now();
            m_op.trace = m_trace;
            m_ops.push_back(m_op);
            m_done = true;
            return;
        }
        // Moved on only after the check, which expects each block at lba + handed: after 8 units
        // from 100, the next must start at 108.
        m_op.handed += b->qUnitCount;
        m_strm.RemoveFirstBlock();
    }
    if (m_strm.IsInProgress())
        m_queue.After(m_drainEveryUs, [this] { Drain(); });
}

void Host::Finish()
{
    // Blocks completed since the last periodic drain must be counted before CheckEnd compares
    // handed with count. If this drain fails, it has already recorded the operation, and going on
    // would record it twice.
    Drain();
    if (m_done)
        return;
    m_active = false;
    if (m_op.cancelled && m_op.clearAfterCancel)
        m_strm.RemoveAllBlocks();
    m_op.endUs = m_queue.Now();
    m_op.result = m_strm.GetStatus();
    m_op.requests = m_strm.Counters().nRequestsSent.load() - m_requests0;
    m_op.statusRequests = m_strm.Counters().nStatusRequests.load() - m_status0;
    m_op.hits = m_net.Hits() + m_unit.SecondAnswers() - m_hits0;
    m_op.storeRefusals = CountOf(m_trace, kStoreRefused);
    m_op.trace = m_trace;
    // The later of the operation's start and the end of the faults, or -1 while faults are still
    // on.
    m_op.liveFromUs = m_faultsEndUs < 0 ? -1 : std::max(m_op.startUs, m_faultsEndUs);
    const size_t before = m_failures.size();
    const auto *summary = reinterpret_cast<const uint8_t *>(m_strm.GetMapSumElArray());
    CheckEnd(m_op, m_unit, summary, m_failures);
    // For example, a write of three chunks that ends within a second, with no hits, nothing held,
    // no recovery timer and no store refusal, may send 3 + 2 + 2 = 7 requests.
    if (!m_op.cancelled && m_op.requests > RequestBound(m_op)) {
        m_failures.push_back({m_op.index, "bound.requests",
                              std::to_string(m_op.requests) + " requests, bound " +
                                  std::to_string(RequestBound(m_op))});
    }
    const bool failed = m_failures.size() != before;
    if (!failed && !m_plan.keepTraces)
        m_op.trace.clear();
    // Kept for LeftOverFromCancel until another read is cancelled. It must be copied before m_op
    // is moved away below.
    if (m_op.cancelled && m_op.kind == OpKind::Read) {
        m_lastCancelledRead = m_op;
        m_lastCancelledRead.trace.clear();
        m_lastCancelledRead.data.clear();
    }
    m_ops.push_back(std::move(m_op));
    if (failed || static_cast<int>(m_ops.size()) >= m_plan.ops ||
        m_ops.back().index == m_plan.lastOp) {
        m_done = true;
        return;
    }
    // Hosts mostly go on at once, and now and then sit idle for a while,
    // while late datagrams of the operations before still come in.
    const int64_t pauseUs =
        m_rng.Chance(100) ? m_rng.Between(100'000, 8'000'000) : m_rng.Between(0, 2000);
    // Until Begin runs m_active is false, so Poll and Drain do nothing during the pause.
    m_queue.After(pauseUs, [this] { Begin(); });
}

void Host::Poll()
{
    if (!m_active || m_done)
        return;
    if (!m_strm.IsInProgress()) {
        Finish();
        return;
    }
    // While faults strike, an operation may take any time; the bound runs from their end or from
    // the operation's start, whichever is later.
    if (m_faultsEndUs < 0)
        return;
    const int64_t from = std::max(m_op.startUs, m_faultsEndUs);
    // The bound grows with the operation's size: a read of 600 sectors needs 300 data datagrams
    // and an answer, which adds 301 ms to the fixed part.
    if (m_queue.Now() - from > TimeBoundUs(m_op)) {
        // The operation has not ended, so Finish and its checks do not apply; its figures are
        // taken as they stand and the case stops.
        m_op.endUs = m_queue.Now();
        m_op.result = m_strm.GetStatus();
        m_op.requests = m_strm.Counters().nRequestsSent.load() - m_requests0;
        m_op.statusRequests = m_strm.Counters().nStatusRequests.load() - m_status0;
        m_op.hits = m_net.Hits() + m_unit.SecondAnswers() - m_hits0;
        m_op.storeRefusals = CountOf(m_trace, kStoreRefused);
        m_op.trace = m_trace;
        m_failures.push_back({m_op.index, "bound.time",
                              "still in progress " + std::to_string(m_queue.Now() - from) +
                                  " us after the faults stopped"});
        m_ops.push_back(m_op);
        m_done = true;
    }
}

} // namespace sim
