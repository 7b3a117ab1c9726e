// Stream-driver datagrams from the selected unit: status reports, access
// results (read ends, write chunk acknowledgements), read data, the summary
// map and cancel results. Each datagram is handled with the request lock
// held, so it is never taken against the state of another request.
#include "KivTracePhrases.h"
#include "platform/Clock.h"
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

// Addresses come from the wire; wrap instead of overflowing.
int64_t AddWrapping(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

} // namespace

void CKivDataStrm::CountDropped()
{
    m_Counters.nDataDropped.fetch_add(1, std::memory_order_relaxed);
}

void CKivDataStrm::Complete(uint16_t wResult)
{
    m_nResult.store(wResult);
    SignalStatusChange();
    TracePrintf("\n" KIV_TRACE_COMPLETED "%d\n", static_cast<int>(wResult));
}

// Status reports. A busy unit gets the request again a pause after it said
// so (kBusyPauseMs); the timer thread sends it (TimerStep), so that the receive thread
// goes on taking datagrams meanwhile. Further busy reports before that
// send add none: a flood of them costs one request per pause, not one each.
void CKivDataStrm::OnStatusReport(uint8_t bStatus)
{
    CScopedLock requestLock(m_pRequestLock);
    TracePrintf("\nStrmPktCmd_Status: %d\n", static_cast<int>(bStatus));
    if (!IsInProgress() || bStatus == kUnitWorking)
        return;
    if (bStatus == kUnitIdle) {
        SendRequest(m_Request);
        return;
    }
    const bool bPending =
        m_nBusyResendDeadlineMs.load() >= 0 && m_nBusyResendSeq == m_nOperationSeq;
    if (bPending)
        return;
    m_nBusyResendSeq = m_nOperationSeq;
    m_nBusyResendDeadlineMs.store(NowUs() / 1000 + policy::kBusyPauseMs);
}

// True when the acknowledgement names a range inside the part of this write
// that was already acknowledged.
bool CKivDataStrm::NamesAcknowledgedChunk(const kiv::StrmDrvPkt &pkt) const
{
    if (pkt.qCount <= 0)
        return false;
    // Offsets from the write's first address, unsigned: an address before it
    // or far beyond wraps to a large offset and names nothing acknowledged.
    const uint64_t first = static_cast<uint64_t>(m_nWriteFirstLba);
    const uint64_t done = static_cast<uint64_t>(m_Request.qLba) - first;
    const uint64_t from = static_cast<uint64_t>(pkt.qLba) - first;
    return from < done && static_cast<uint64_t>(pkt.qCount) <= done - from;
}

// The fields of an acknowledgement are the unit's own. Only one that
// positively names an already acknowledged chunk of this write is taken for
// an answer to an earlier send (a duplicate, or the second answer to a chunk
// sent twice), which would skip the chunk in flight if it were taken for its
// answer. Everything else is taken as it comes: zeros, the next address, a
// failing unit's address. A unit that names an earlier chunk in every answer
// must not stall the write: once the chunk in flight went out again and the
// answer still names an earlier chunk, that answer is taken, and a unit not
// seen to echo its chunks is then taken at its word from here on.
bool CKivDataStrm::IsStaleAck(const kiv::StrmDrvPkt &pkt)
{
    using Fields = AckFields;
    const kiv::StrmDrvPkt &req = m_Request;
    const Fields fields = m_AckFields.load();
    if (pkt.qLba == req.qLba && pkt.qCount == req.qCount) {
        // The first chunk proves nothing: a unit that always names it
        // matches there by chance.
        if (req.qLba != m_nWriteFirstLba && fields == Fields::Unknown)
            m_AckFields.store(Fields::Echoed);
        return false;
    }
    if (fields == Fields::Own || !NamesAcknowledgedChunk(pkt))
        return false;
    if (m_nChunkSends < 2)
        return true;
    if (fields == Fields::Unknown)
        m_AckFields.store(Fields::Own);
    return false;
}

void CKivDataStrm::OnWriteAck(uint16_t wResult)
{
    char szResponse[64];
    std::snprintf(szResponse, sizeof szResponse, "\n" KIV_TRACE_ACCESS_RESULT "%d\n",
                  static_cast<int>(wResult));
    if (m_pWriteData == nullptr) {
        TracePrintf("%s", szResponse);
        TracePrintf("\nERROR: No data with StrmPktAccess_Write command!\n");
        Complete(wResult);
        return;
    }
    // The following chunks still go out, but a failed chunk must not be
    // hidden behind the success of the last one.
    if (wResult != 0 && m_wWriteFirstError == 0)
        m_wWriteFirstError = wResult;
    kiv::StrmDrvPkt &req = m_Request;
    if (m_nWriteRemaining == req.qCount) {
        TracePrintf("%s", szResponse);
        RecoveryOnAck();
        RecoveryStop();
        Complete(m_wWriteFirstError != 0 ? m_wWriteFirstError : wResult);
        return;
    }
    m_pWriteData += static_cast<size_t>(req.wUnitSize) * static_cast<size_t>(req.qCount);
    req.qLba = AddWrapping(req.qLba, req.qCount);
    m_nWriteRemaining -= req.qCount;
    m_nChunkSends = 0; // counted by the send
    // The next chunk goes out first; the acknowledgement's line is written
    // with the chunk's send line, in one piece and in the same order.
    RecoveryOnAck();
    req.qCount = SendRequest(req, szResponse).qCount; // the next chunk is the request in flight
    RecoveryWaitForAnswer();
}

// Asks for everything from the first missing address on.
void CKivDataStrm::ReRequest()
{
    SendRequest(m_Request);
    m_bResendPending = true;
    m_Counters.nReRequests.fetch_add(1, std::memory_order_relaxed);
}

// A success that comes before any of a read's data answers no data this
// host has seen: the data were lost on the way, or the answer is a late copy
// of an earlier operation's. The read asks once more, as after a gap; a unit
// that really has nothing to send answers so again, and the read ends then.
bool CKivDataStrm::AskedAgainForData(uint16_t wResult)
{
    const kiv::StrmDrvPkt &req = m_Request;
    if (wResult != 0 || m_bDataSeen || m_bAskedAfterEmptyAnswer ||
        req.bAccess == StrmPktAccess_SummaryMap || req.qCount <= 0)
        return false;
    m_bAskedAfterEmptyAnswer = true;
    ReRequest();
    return true;
}

void CKivDataStrm::OnReadResult(uint16_t wResult)
{
    if (AskedAgainForData(wResult))
        return;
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
        Complete(wResult);
        return;
    }
    if (bFinished)
        Complete(wResult);
    else
        RecoveryAskForTheRest();
}

void CKivDataStrm::OnAccessResult(const kiv::StrmDrvPkt &pkt)
{
    if (!IsInProgress()) {
        TracePrintf("\nUnexpected StrmPktCmd_AccessData Response Error: %d\n",
                    static_cast<int>(pkt.wResult));
        return;
    }
    const bool bWrite = m_Request.bAccess == StrmPktAccess_Write;
    if (bWrite && IsStaleAck(pkt)) {
        TracePrintf("\nStale StrmPktCmd_AccessData Response ignored: LBA=%I64d Count=%I64d\n",
                    pkt.qLba, pkt.qCount);
        return;
    }
    if (bWrite) {
        OnWriteAck(pkt.wResult); // traces the response line itself
        return;
    }
    TracePrintf("\n" KIV_TRACE_ACCESS_RESULT "%d\n", static_cast<int>(pkt.wResult));
    OnReadResult(pkt.wResult);
}

// While no block can be opened (the host does not drain, or memory ran out),
// each request again brings the unit's stream back to the same datagram.
// Asked from the receive thread, that would be one request per round trip
// for as long as it lasts; the timer asks instead, after a wait that grows
// with each failure in a row. Later data are dropped until then.
void CKivDataStrm::ScheduleStoreRetry()
{
    m_bResendPending = true;
    if (m_nStoreRetryAtMs.load() != 0)
        return;
    m_nStoreBackoffMs = m_nStoreBackoffMs == 0
                            ? policy::kStoreRetryFirstMs
                            : std::min(m_nStoreBackoffMs * 2, policy::kStoreRetryMaxMs);
    m_nStoreRetryAtMs.store(NowUs() / 1000 + m_nStoreBackoffMs);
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

void CKivDataStrm::OnData(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits)
{
    const bool bContinues = pkt.qLba == m_nExpectedLba;
    if (!bContinues) {
        TracePrintf(KIV_TRACE_GAP "%I64d" KIV_TRACE_GAP_EXPECTED "%I64d); ", pkt.qLba,
                    m_nExpectedLba);
        m_nExpectedLba = pkt.qLba;
    }
    m_nExpectedLba = AddWrapping(m_nExpectedLba, pkt.qCount);
    // Data for no read: none in progress, or a write, whose chunk position
    // stale read data must not move.
    if (!IsInProgress() || m_Request.bAccess == StrmPktAccess_Write) {
        TracePrintf(".");
        CountDropped();
        return;
    }
    // Units that no block can hold safely: checked here, once.
    if (!kiv::IsStorableData(pkt)) {
        CountDropped();
        return;
    }
    m_bDataSeen = true;
    const bool bInOrder = pkt.qLba == m_Request.qLba;
    RecoveryOnData(bInOrder, bContinues, pkt.qCount * pkt.wUnitSize);
    if (!bInOrder) {
        CountDropped();
        if (!m_bResendPending) {
            ReRequest();
            RecoveryWaitForAnswer();
        }
        return;
    }
    m_bResendPending = false;
    const bool bLast = pkt.qCount == m_Request.qCount;
    // Units the queue could not take are asked for again rather than skipped.
    if (pkt.qCount > 0 && !m_Blocks.AppendData(pkt, pUnits, bLast)) {
        TracePrintf("\nData at LBA %I64d could not be stored; asked again\n", pkt.qLba);
        CountDropped();
        ScheduleStoreRetry();
        RecoveryStop(); // the store's own retry asks
        return;
    }
    m_nStoreRetryAtMs.store(0); // stored after all: nothing to ask
    m_nStoreBackoffMs = 0;
    m_Counters.nDataStored.fetch_add(1, std::memory_order_relaxed);
    AdvanceRead(pkt.qCount);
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
    m_nResult.store(pkt.wResult);
    m_pSummaryMap.store(pArray);
    SignalStatusChange();
}

// pBuf holds a datagram of n bytes in a cleared receive buffer.
void CKivDataStrm::HandleStrmDrvPkt(const uint8_t *pBuf, int n)
{
    MoveResendDeadline(NowUs() / 1000);
    const kiv::StrmDrvPkt pkt = kiv::ReadStrmDrvPkt(pBuf, n);
    if (pkt.bCmd == kiv::StrmPktCmd_Status) {
        OnStatusReport(pkt.bAccess);
        return;
    }
    CScopedLock requestLock(m_pRequestLock);
    switch (pkt.bCmd) {
    case kiv::StrmPktCmd_AccessData:
        OnAccessResult(pkt);
        break;
    case kiv::StrmPktCmd_Data:
        OnData(pkt, pBuf + kiv::kStrmDataOffset);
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

void CKivDataStrm::AskAgainAfterStoreFailure()
{
    const int64_t nAt = m_nStoreRetryAtMs.load();
    if (nAt == 0 || NowUs() / 1000 < nAt)
        return;
    CScopedLock requestLock(m_pRequestLock);
    if (!IsInProgress() || m_nStoreRetryAtMs.load() == 0)
        return;
    m_nStoreRetryAtMs.store(0);
    ReRequest();
}

void CKivDataStrm::SignalStatusChange()
{
    SetInProgressByte(0);
    const plat::EventHandle hEvent = m_hStatusEvent.load();
    if (hEvent != plat::kNoEvent)
        plat::EventSignal(hEvent);
}
