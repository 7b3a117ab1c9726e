// Stream-driver datagrams from the selected unit: status reports, access
// results (read ends, write chunk acknowledgements), read data, the summary
// map and cancel results. Each datagram is handled with the request lock
// held, so it is never taken against the state of another request.
#include "api/Trace.h"
#include "platform/Clock.h"
#include "stream/KivDataStrm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

constexpr int64_t kResendIntervalMs = 6000;
constexpr int64_t kBusyPauseMs = 300;
constexpr uint8_t kUnitIdle = 1;    // the unit has no request in hand
constexpr uint8_t kUnitWorking = 2; // the unit is on it; nothing to do

// Addresses come from the wire; wrap instead of overflowing.
int64_t AddWrapping(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

void CountDropped(CKivDataStrm &s)
{
    s.m_Counters.nDataDropped.fetch_add(1, std::memory_order_relaxed);
}

void Complete(CKivDataStrm &s, uint16_t wResult)
{
    s.m_nResult.store(wResult);
    s.SignalStatusChange();
    TracePrintf("\nOperation is completed. Error: %d\n", static_cast<int>(wResult));
}

// Status reports. A busy unit gets the request again 300 ms after it said
// so; the timer thread sends it (TimerStep), so that the receive thread
// goes on taking datagrams meanwhile. Further busy reports before that
// send add none: a flood of them costs one request per pause, not one each.
void OnStatusReport(CKivDataStrm &s, uint8_t bStatus)
{
    CScopedLock requestLock(s.m_pRequestLock);
    TracePrintf("\nStrmPktCmd_Status: %d\n", static_cast<int>(bStatus));
    if (!s.IsInProgress() || bStatus == kUnitWorking)
        return;
    if (bStatus == kUnitIdle) {
        s.SendRequest(s.m_Request);
        return;
    }
    const bool bPending =
        s.m_nBusyResendDeadlineMs.load() >= 0 && s.m_nBusyResendSeq == s.m_nOperationSeq;
    if (bPending)
        return;
    s.m_nBusyResendSeq = s.m_nOperationSeq;
    s.m_nBusyResendDeadlineMs.store(plat::MonotonicMs() + kBusyPauseMs);
}

// An acknowledgement that names another chunk than the one in flight answers
// an earlier send of it (a duplicate, or a chunk sent again): taking it for
// the current chunk would skip that chunk. Units that leave the fields zero
// cannot be told apart and are taken as they come.
bool IsStaleAck(const kiv::StrmDrvPkt &request, const kiv::StrmDrvPkt &pkt)
{
    return pkt.qCount != 0 && (pkt.qLba != request.qLba || pkt.qCount != request.qCount);
}

void OnWriteAck(CKivDataStrm &s, uint16_t wResult)
{
    char szResponse[64];
    std::snprintf(szResponse, sizeof szResponse, "\nStrmPktCmd_AccessData Response Error: %d\n",
                  static_cast<int>(wResult));
    if (s.m_pWriteData == nullptr) {
        TracePrintf("%s", szResponse);
        TracePrintf("\nERROR: No data with StrmPktAccess_Write command!\n");
        Complete(s, wResult);
        return;
    }
    // The following chunks still go out, but a failed chunk must not be
    // hidden behind the success of the last one.
    if (wResult != 0 && s.m_wWriteFirstError == 0)
        s.m_wWriteFirstError = wResult;
    kiv::StrmDrvPkt &req = s.m_Request;
    if (s.m_nWriteRemaining == req.qCount) {
        TracePrintf("%s", szResponse);
        Complete(s, s.m_wWriteFirstError != 0 ? s.m_wWriteFirstError : wResult);
        return;
    }
    s.m_pWriteData += static_cast<size_t>(req.wUnitSize) * static_cast<size_t>(req.qCount);
    req.qLba = AddWrapping(req.qLba, req.qCount);
    s.m_nWriteRemaining -= req.qCount;
    // The next chunk goes out first; the acknowledgement's line is written
    // with the chunk's send line, in one piece and in the same order.
    s.SendRequest(req, szResponse);
}

void OnReadResult(CKivDataStrm &s, uint16_t wResult)
{
    bool bFinished = true;
    if (s.m_bDataSeen) {
        bFinished = s.m_bAllReceived;
        if (bFinished) {
            s.m_Blocks.CloseBlock();
            TracePrintf("SaveEnd; ");
        }
    }
    if (wResult != 0 && wResult != 4) {
        TracePrintf("AccessData Read ERROR: %d;\n", static_cast<int>(wResult));
        Complete(s, wResult);
        return;
    }
    if (bFinished)
        Complete(s, wResult);
}

void OnAccessResult(CKivDataStrm &s, const kiv::StrmDrvPkt &pkt)
{
    if (!s.IsInProgress()) {
        TracePrintf("\nUnexpected StrmPktCmd_AccessData Response Error: %d\n",
                    static_cast<int>(pkt.wResult));
        return;
    }
    const bool bWrite = s.m_Request.bAccess == StrmPktAccess_Write;
    if (bWrite && IsStaleAck(s.m_Request, pkt)) {
        TracePrintf("\nStale StrmPktCmd_AccessData Response ignored: LBA=%I64d Count=%I64d\n",
                    pkt.qLba, pkt.qCount);
        return;
    }
    if (bWrite) {
        OnWriteAck(s, pkt.wResult); // traces the response line itself
        return;
    }
    TracePrintf("\nStrmPktCmd_AccessData Response Error: %d\n", static_cast<int>(pkt.wResult));
    OnReadResult(s, pkt.wResult);
}

// Units that no block can hold safely: a negative count, no unit size, or
// more data than a receive buffer carries behind the record.
bool IsMalformedData(const kiv::StrmDrvPkt &pkt)
{
    return pkt.qCount < 0 || pkt.wUnitSize == 0 || pkt.qCount > kiv::kMaxStrmData / pkt.wUnitSize;
}

// Asks for everything from the first missing address on.
void ReRequest(CKivDataStrm &s)
{
    s.SendRequest(s.m_Request);
    s.m_bResendPending = true;
    s.m_Counters.nReRequests.fetch_add(1, std::memory_order_relaxed);
}

void AdvanceRead(CKivDataStrm &s, int64_t nUnits)
{
    kiv::StrmDrvPkt &req = s.m_Request;
    req.qLba = AddWrapping(req.qLba, nUnits);
    if (req.qCount > 0)
        req.qCount -= nUnits;
    if (req.qCount == 0) {
        s.m_bAllReceived = true;
        TracePrintf("\nAll AccessData LBAs have been received.\n");
    } else if (req.qCount < 0) {
        s.m_bAllReceived = true;
    }
}

void OnData(CKivDataStrm &s, const uint8_t *pBuf, const kiv::StrmDrvPkt &pkt)
{
    if (pkt.qLba != s.m_nExpectedLba) {
        TracePrintf("R=%I64d(exp:%I64d); ", pkt.qLba, s.m_nExpectedLba);
        s.m_nExpectedLba = pkt.qLba;
    }
    s.m_nExpectedLba = AddWrapping(s.m_nExpectedLba, pkt.qCount);
    // Data for no read: none in progress, or a write, whose chunk position
    // stale read data must not move.
    if (!s.IsInProgress() || s.m_Request.bAccess == StrmPktAccess_Write) {
        TracePrintf(".");
        CountDropped(s);
        return;
    }
    if (IsMalformedData(pkt)) {
        CountDropped(s);
        return;
    }
    s.m_bDataSeen = true;
    if (pkt.qLba != s.m_Request.qLba) {
        CountDropped(s);
        if (!s.m_bResendPending)
            ReRequest(s);
        return;
    }
    s.m_bResendPending = false;
    const bool bLast = pkt.qCount == s.m_Request.qCount;
    // Units the queue could not take are asked for again rather than skipped.
    if (pkt.qCount > 0 && !s.m_Blocks.AppendData(pBuf + kiv::kPktHdrSize, bLast)) {
        TracePrintf("\nData at LBA %I64d could not be stored; asked again\n", pkt.qLba);
        CountDropped(s);
        ReRequest(s);
        return;
    }
    s.m_Counters.nDataStored.fetch_add(1, std::memory_order_relaxed);
    AdvanceRead(s, pkt.qCount);
}

void OnSummaryMap(CKivDataStrm &s, const uint8_t *pBuf, const kiv::StrmDrvPkt &pkt)
{
    if (s.m_pSummaryMap.load() != nullptr)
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
    s.m_nResult.store(pkt.wResult);
    s.m_pSummaryMap.store(pArray);
    s.SignalStatusChange();
}

} // namespace

void CKivDataStrm::HandleStrmDrvPkt(const uint8_t *pBuf)
{
    m_nResendDeadlineMs.store(plat::MonotonicMs() + kResendIntervalMs);
    const kiv::StrmDrvPkt pkt = kiv::ReadStrmDrvPkt(pBuf, kiv::kRecvBufferSize);
    if (pkt.bCmd == kiv::StrmPktCmd_Status) {
        OnStatusReport(*this, pkt.bAccess);
        return;
    }
    CScopedLock requestLock(m_pRequestLock);
    switch (pkt.bCmd) {
    case kiv::StrmPktCmd_AccessData:
        OnAccessResult(*this, pkt);
        break;
    case kiv::StrmPktCmd_Data:
        OnData(*this, pBuf, pkt);
        break;
    case kiv::StrmPktCmd_SummaryMap:
        OnSummaryMap(*this, pBuf, pkt);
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
