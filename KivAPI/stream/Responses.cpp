// SPDX-License-Identifier: Apache-2.0
// Stream-driver datagrams from the selected unit: status reports, access
// results (read ends, write chunk acknowledgements), read data, the summary
// map and cancel results. Each datagram is handled with the request lock
// held, so it is never taken against the state of another request.
#include "KivTracePhrases.h"
#include "platform/Clock.h"
#include "stream/Addresses.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

constexpr uint8_t kUnitIdle = 1;    // the unit has no request in hand
constexpr uint8_t kUnitWorking = 2; // the unit is on it; nothing to do

} // namespace

void CKivDataStrm::CountDropped()
{
    m_Counters.nDataDropped.fetch_add(1, std::memory_order_relaxed);
}

void CKivDataStrm::Complete(int32_t nResult)
{
    m_nResult.store(nResult);
    SignalStatusChange();
    TracePrintf("\n" KIV_TRACE_COMPLETED "%d\n", static_cast<int>(nResult));
}

// Status reports. A busy unit gets the request again a pause after it said
// so (kBusyPauseMs); the timer thread sends it (TimerStep), so that the receive thread
// goes on taking datagrams meanwhile. Further busy reports before that
// send add none: a flood of them costs one request per pause, not one each.
void CKivDataStrm::OnStatusReport(uint8_t bStatus, int64_t nNowUs)
{
    CScopedLock requestLock(m_pRequestLock);
    TracePrintf("\n" KIV_TRACE_STATUS_REPORT "%d\n", static_cast<int>(bStatus));
    if (!IsInProgress() || bStatus == kUnitWorking)
        return;
    if (bStatus == kUnitIdle) {
        ResendForIdleUnit(nNowUs);
        return;
    }
    const bool bPending =
        m_nBusyResendDeadlineUs.load() >= 0 && m_nBusyResendSeq == m_nOperationSeq;
    if (bPending)
        return;
    m_nBusyResendSeq = m_nOperationSeq;
    m_nBusyResendDeadlineUs.store(nNowUs + policy::kBusyPauseMs * 1000);
}

// Asks for everything from the first missing address on.
void CKivDataStrm::ReRequest(int64_t nNowUs)
{
    SendRequest(m_Request, nNowUs);
    m_bResendPending = true;
    m_Counters.nReRequests.fetch_add(1, std::memory_order_relaxed);
}

// A read of a positive count that still waits for some of its units, or a
// summary-map access, whose map (which ends it) has not come.
bool CKivDataStrm::AnswerMissesData() const
{
    return m_Kind == AccessKind::SummaryMap || m_Request.qCount > 0;
}

// A success while units (or the map) are missing answers no data this host has seen:
// they were lost on the way, or the answer is a late copy of an earlier
// request's. The read never ends so; the rest is asked for again unless a
// request for it is already out, which the status poll, the resend and the
// recovery timer repeat when it goes unanswered.
void CKivDataStrm::AskForTheRest(int64_t nNowUs)
{
    if (m_bDataSeen) {
        RecoveryAskForTheRest(nNowUs);
        return;
    }
    if (m_bResendPending)
        return;
    ReRequest(nNowUs);
    RecoveryWaitForAnswer(nNowUs);
}

void CKivDataStrm::OnReadResult(uint16_t wResult, int64_t nNowUs)
{
    if (wResult == 0 && AnswerMissesData()) {
        AskForTheRest(nNowUs);
        return;
    }
    bool bFinished = true;
    if (m_bDataSeen) {
        bFinished = m_bAllReceived;
        if (bFinished) {
            m_Blocks.CloseBlock();
            TracePrintf("SaveEnd; ");
        }
    }
    if (wResult != 0 && wResult != 4) {
        TracePrintf("AccessData Read ERROR: %d;\n", static_cast<int>(wResult));
        // The units stored before the failure are the host's too.
        if (!bFinished)
            m_Blocks.CloseBlock();
        Complete(wResult);
        return;
    }
    if (bFinished)
        Complete(wResult);
    else
        RecoveryAskForTheRest(nNowUs);
}

void CKivDataStrm::OnAccessResult(const kiv::StrmDrvPkt &pkt, int64_t nNowUs)
{
    if (!IsInProgress()) {
        TracePrintf("\nUnexpected StrmPktCmd_AccessData Response Error: %d\n",
                    static_cast<int>(pkt.wResult));
        m_WriteProof.NoteStray();
        return;
    }
    switch (m_Kind) {
    case AccessKind::Write:
        OnWriteAnswer(pkt, nNowUs); // traces the response line itself
        return;
    case AccessKind::ReadUnits:
    case AccessKind::SummaryMap:
        // A map access the unit answers so ends as a read does.
        TracePrintf("\n" KIV_TRACE_ACCESS_RESULT "%d\n", static_cast<int>(pkt.wResult));
        OnReadResult(pkt.wResult, nNowUs);
        return;
    }
}

// While no block can be opened (the host does not drain, or memory ran out),
// each request again brings the unit's stream back to the same datagram.
// Asked from the receive thread, that would be one request per round trip
// for as long as it lasts; the timer asks instead, after a wait that grows
// with each failure in a row. Later data are dropped until then.
void CKivDataStrm::ScheduleStoreRetry(int64_t nNowUs)
{
    m_bResendPending = true;
    if (m_nStoreRetryAtUs.load() != 0)
        return;
    m_nStoreBackoffMs = m_nStoreBackoffMs == 0
                            ? policy::kStoreRetryFirstMs
                            : std::min(m_nStoreBackoffMs * 2, policy::kStoreRetryMaxMs);
    m_nStoreRetryAtUs.store(nNowUs + int64_t{m_nStoreBackoffMs} * 1000);
}

// The timer thread's half: once the wait is over, the data are asked for again.
void CKivDataStrm::AskAgainAfterStoreFailure(int64_t nNowUs)
{
    const int64_t nAt = m_nStoreRetryAtUs.load();
    if (nAt == 0 || nNowUs < nAt)
        return;
    CScopedLock requestLock(m_pRequestLock);
    if (!IsInProgress() || m_nStoreRetryAtUs.load() == 0)
        return;
    m_nStoreRetryAtUs.store(0);
    ReRequest(nNowUs);
}

bool CKivDataStrm::AlreadyStored(const kiv::StrmDrvPkt &pkt) const
{
    const auto first = static_cast<uint64_t>(m_nReadFirstLba);
    const uint64_t stored = static_cast<uint64_t>(m_Request.qLba) - first;
    const uint64_t from = static_cast<uint64_t>(pkt.qLba) - first;
    return from < stored && static_cast<uint64_t>(pkt.qCount) <= stored - from;
}

// Before the read's first unit, or past its last; a read of no count runs to
// the unit's end.
bool CKivDataStrm::OutsideRead(const kiv::StrmDrvPkt &pkt) const
{
    if (m_nReadCount <= 0)
        return pkt.qLba < m_nReadFirstLba;
    const uint64_t from = static_cast<uint64_t>(pkt.qLba) - static_cast<uint64_t>(m_nReadFirstLba);
    return from >= static_cast<uint64_t>(m_nReadCount);
}

void CKivDataStrm::AdvanceRead(int64_t nUnits)
{
    kiv::StrmDrvPkt &req = m_Request;
    req.qLba = AddWrapping(req.qLba, nUnits);
    if (req.qCount > 0)
        req.qCount -= nUnits;
    if (req.qCount == 0) {
        m_bAllReceived = true;
        TracePrintf("\nAll AccessData LBAs have been received.\n");
    } else if (req.qCount < 0) {
        m_bAllReceived = true;
    }
}

void CKivDataStrm::OnData(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits, int64_t nNowUs)
{
    const int64_t nStreamNext = m_nExpectedLba;
    const bool bContinues = pkt.qLba == nStreamNext;
    if (!bContinues) {
        TracePrintf(KIV_TRACE_GAP "%I64d" KIV_TRACE_GAP_EXPECTED "%I64d); ", pkt.qLba,
                    m_nExpectedLba);
        m_nExpectedLba = pkt.qLba;
    }
    m_nExpectedLba = AddWrapping(m_nExpectedLba, pkt.qCount);
    // Data for no read: none in progress, or a write, whose chunk position
    // stale read data must not move.
    if (!IsInProgress() || m_Kind == AccessKind::Write) {
        TracePrintf(".");
        CountDropped();
        return;
    }
    // Units that no block can hold safely: checked here, once.
    if (!kiv::IsStorableData(pkt)) {
        CountDropped();
        return;
    }
    // Units of another size are not this read's (another request's stream):
    // counted as its units, they would end it without the units it asked for.
    if (pkt.wUnitSize != m_Request.wUnitSize) {
        CountDropped();
        return;
    }
    m_bDataSeen = true;
    // A read of a positive count takes nothing beyond it: the datagram that
    // ran past its end was its last (its surplus units stay, as they came).
    if (m_nReadCount > 0 && m_bAllReceived) {
        DropPastEnd();
        return;
    }
    const bool bInOrder = pkt.qLba == m_Request.qLba;
    RecoveryOnData(pkt, bInOrder, nStreamNext, nNowUs);
    if (!bInOrder) {
        // Units this read already stored (a copy, or a stream the unit began
        // again behind them) ask for nothing: the stream comes to the
        // missing address by itself, and asking would begin it again once
        // more, behind the datagrams already on their way. Nor do units
        // outside the read: another request's stream, not a gap in this one.
        if (AlreadyStored(pkt) || OutsideRead(pkt)) {
            CountDropped();
            return;
        }
        if (RecoveryKeepEarly(pkt, pUnits, nNowUs))
            return;
        CountDropped();
        if (!m_bResendPending) {
            ReRequest(nNowUs);
            RecoveryWaitForAnswer(nNowUs);
        }
        return;
    }
    if (StoreInOrder(pkt, pUnits, nNowUs))
        RecoveryTakeEarly(nNowUs);
}

// The datagram at the read's next address: stored, and the read moves on.
bool CKivDataStrm::StoreInOrder(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits, int64_t nNowUs)
{
    m_bResendPending = false;
    const bool bLast = pkt.qCount == m_Request.qCount;
    // Units the queue could not take are asked for again rather than skipped.
    if (pkt.qCount > 0 && !m_Blocks.AppendData(pkt, pUnits, bLast)) {
        TraceStoreRefused(pkt.qLba);
        CountDropped();
        ScheduleStoreRetry(nNowUs);
        m_Recovery.Stop(); // the store's own retry asks
        return false;
    }
    m_nStoreRetryAtUs.store(0); // stored after all: nothing to ask
    m_nStoreBackoffMs = 0;
    m_Counters.nDataStored.fetch_add(1, std::memory_order_relaxed);
    AdvanceRead(pkt.qCount);
    return true;
}

void CKivDataStrm::OnSummaryMap(const uint8_t *pBuf, const kiv::StrmDrvPkt &pkt)
{
    if (m_pSummaryMap.load() != nullptr)
        return;
    kiv::MapSumElRec aEntries[kiv::kMaxMapSumEls];
    uint8_t bTerminatorType = 0;
    const int n = kiv::ReadMapSumList(pBuf, kiv::kRecvBufferSize, aEntries, &bTerminatorType);
    TracePrintf("\nStrmPktCmd_SummaryMap: ");
    for (int i = 0; i < n; ++i) {
        const kiv::MapSumElRec el = aEntries[i];
        TracePrintf("%02X/%I64d; ", static_cast<unsigned>(el.bType), el.qValue);
    }
    TracePrintf("\n");
    // Without memory the operation stays in progress; a later resend brings
    // the map again.
    auto *pArray = new (std::nothrow) kiv::MapSumElRec[static_cast<size_t>(n) + 1];
    if (pArray == nullptr) {
        TracePrintf("\nStrmPktCmd_SummaryMap not kept: out of memory\n");
        return;
    }
    std::copy_n(aEntries, n, pArray);
    pArray[n] = kiv::MapSumElRec{0, bTerminatorType};
    // Only the summary-map access it answers ends with it. A map that comes
    // late, or unasked, while another operation runs or after the last one
    // ended, must not end that operation with the map's result (a read
    // with none of its units, a write not yet done) nor change how the last
    // one ended.
    if (!IsInProgress() || m_Kind != AccessKind::SummaryMap) {
        m_pSummaryMap.store(pArray);
        return;
    }
    m_nResult.store(pkt.wResult);
    m_pSummaryMap.store(pArray);
    SignalStatusChange();
}

// pBuf holds a datagram of n bytes in a cleared receive buffer.
void CKivDataStrm::HandleStrmDrvPkt(const uint8_t *pBuf, int n)
{
    // The clock is read once a datagram; everything below works with it.
    const int64_t nNowUs = NowUs();
    MoveResendDeadline(nNowUs);
    const kiv::StrmDrvPkt pkt = kiv::ReadStrmDrvPkt(pBuf, n);
    if (pkt.bCmd == kiv::StrmPktCmd_Status) {
        OnStatusReport(pkt.bAccess, nNowUs);
        return;
    }
    CScopedLock requestLock(m_pRequestLock);
    switch (pkt.bCmd) {
    case kiv::StrmPktCmd_AccessData:
        OnAccessResult(pkt, nNowUs);
        break;
    case kiv::StrmPktCmd_Data:
        OnData(pkt, pBuf + kiv::kStrmDataOffset, nNowUs);
        break;
    case kiv::StrmPktCmd_SummaryMap:
        OnSummaryMap(pBuf, pkt);
        break;
    case kiv::StrmPktCmd_Cancel:
        TracePrintf("\nStrmPktCmd_Cancel Response Error: %d\n", static_cast<int>(pkt.wResult));
        break;
    default:
        TracePrintf("\nUnknown StrmDrvPkt_bCmd: %d\n", static_cast<int>(pkt.bCmd));
        break;
    }
}

void CKivDataStrm::SignalStatusChange()
{
    SetInProgressByte(0);
    const plat::EventHandle hEvent = m_hStatusEvent.load();
    if (hEvent != plat::kNoEvent)
        plat::EventSignal(hEvent);
}
