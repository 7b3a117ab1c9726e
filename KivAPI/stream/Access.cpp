// SPDX-License-Identifier: Apache-2.0
// The access request: building it from the host's parameters, cutting write
// data into chunks, sending it, and the request state a started operation
// leaves for the receive and timer threads.
#include "KivTracePhrases.h"
#include "platform/Clock.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>

namespace
{

// Units per write datagram for a unit size; 0 when the size cannot be cut.
int64_t ChunkUnits(uint16_t wUnitSize)
{
    switch (wUnitSize) {
    case policy::kChunkUnitSizeSector:
        return policy::kChunkUnitsSector;
    case policy::kChunkUnitSizeByte:
        return policy::kChunkUnitsByte;
    default:
        return 0;
    }
}

kiv::StrmDrvPkt BuildAccessRequest(int32_t nAccessType, uint16_t wParam, int64_t nLba,
                                   int64_t nCount, uint16_t wFlags, uint8_t bParam,
                                   uint16_t wUnitSize)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_AccessData;
    rec.bAccess = static_cast<uint8_t>(nAccessType);
    rec.wFlags = wFlags;
    rec.qLba = nLba;
    rec.qCount = nCount;
    rec.wParam = wParam;
    rec.bParam = bParam;
    rec.wUnitSize = wUnitSize;
    return rec;
}

} // namespace

// Makes `rec` the request of the operation in progress. Everything the
// receive thread and the timer look at is in place before the first byte,
// which the status queries read without a lock, marks the operation.
void CKivDataStrm::BeginOperation(const kiv::StrmDrvPkt &rec, int64_t nNowUs)
{
    // The kind byte that went out decides; what the host passed above it
    // does not travel.
    const AccessKind kind = AccessKindOf(rec.bAccess);
    MoveResendDeadline(nNowUs);
    m_Recovery.OnOperationStart(nNowUs, kind == AccessKind::Write);
    m_Recovery.Early().Clear();
    m_bResendPending = false;
    m_bDataSeen = false;
    m_bAllReceived = false;
    m_wWriteFirstError = 0;
    if (kind == AccessKind::Write)
        m_WriteProof.BeginWrite(rec.qLba, ChunkUnits(rec.wUnitSize), nNowUs);
    m_nChunkSends = 1;
    m_nReadFirstLba = rec.qLba;
    m_nReadCount = rec.qCount;
    m_nStoreRetryAtUs.store(0);
    m_nStoreBackoffMs = 0;
    ++m_nOperationSeq;
    m_Kind = kind;
    kiv::StrmDrvPkt stored = rec;
    stored.wFlags = static_cast<uint16_t>(stored.wFlags | kiv::kFlagRepeat);
    auto *pDst = reinterpret_cast<uint8_t *>(&m_Request);
    std::memcpy(pDst + 1, reinterpret_cast<const uint8_t *>(&stored) + 1, kiv::kStrmDrvPktSize - 1);
    SetInProgressByte(stored.bCmd);
}

int32_t CKivDataStrm::AccessData(int32_t nAccessType, uint16_t wParam, int64_t nLba, int64_t nCount,
                                 uint16_t wFlags, uint8_t bParam, uint16_t wUnitSize,
                                 const void *pData)
{
    CScopedLock requestLock(m_pRequestLock);
    // A request that does not go out must not hand the operation in progress
    // another buffer: its next chunk would carry the wrong data.
    const uint8_t *pPrevData = m_pWriteData;
    const int64_t nPrevRemaining = m_nWriteRemaining;
    m_pWriteData = static_cast<const uint8_t *>(pData);
    m_nWriteRemaining = nCount;

    kiv::StrmDrvPkt rec =
        BuildAccessRequest(nAccessType, wParam, nLba, nCount, wFlags, bParam, wUnitSize);
    // The host's whole value, not the byte that travels: a kind whose low
    // byte alone is 6 asks for a map yet leaves the held one in place.
    if (nAccessType == StrmPktAccess_SummaryMap)
        delete[] m_pSummaryMap.exchange(nullptr);

    const int64_t nNowUs = NowUs();
    const SentRequest sent = SendRequest(rec, nNowUs);
    const int32_t r = sent.nResult;
    if (r == 0) {
        rec.qCount = sent.qCount; // a write's request in flight is its first chunk
        BeginOperation(rec, nNowUs);
    } else if (IsInProgress()) {
        m_pWriteData = pPrevData;
        m_nWriteRemaining = nPrevRemaining;
    }
    return r;
}

SentRequest CKivDataStrm::SendRequest(const kiv::StrmDrvPkt &rec, int64_t nNowUs,
                                      const char *pszLead)
{
    CScopedLock sendLock(m_pLock);
    const bool bRepeat = rec.qLba == m_nLastSentLba;
    m_nLastSentLba = rec.qLba;
    const int64_t qLba = rec.qLba;
    const char *pszBefore = pszLead != nullptr ? pszLead : "";
    // The send line is written once the datagram is out: a write to the
    // trace costs a system call, and in a write every chunk waits for it
    // otherwise. The lock keeps the lines in the order of the sends.
    auto traceSend = [bRepeat, qLba, pszBefore] {
        if (bRepeat)
            TracePrintf("%s" KIV_TRACE_REPEAT, pszBefore);
        else
            TracePrintf("%s\n" KIV_TRACE_SEND "%I64d; ", pszBefore, qLba);
    };

    kiv::StrmDrvPkt out = rec;
    int nDataBytes = 0;
    if (m_pWriteData != nullptr) {
        const int64_t nChunk = ChunkUnits(rec.wUnitSize);
        const int64_t n = std::min(m_nWriteRemaining, nChunk);
        // A negative count would ask for a negative copy: refused like a
        // unit size that cannot be cut.
        if (nChunk == 0 || n < 0) {
            traceSend();
            return {KIV_RESULT_CANNOT_CHUNK, rec.qCount};
        }
        out.qCount = n;
        nDataBytes = static_cast<int>(n) * rec.wUnitSize;
    }

    uint8_t abBuf[kiv::kMaxRequestSize];
    const int nLen = kiv::BuildStrmDrvDatagram(abBuf, out, m_pWriteData, nDataBytes);
    const int32_t r = SendDatagram(abBuf, nLen, m_UnitAddr.Load());
    traceSend();
    if (r != 0) {
        TracePrintf("send() failed: error %d\n", r);
        return {r, out.qCount};
    }
    m_Counters.nRequestsSent.fetch_add(1, std::memory_order_relaxed);
    // A send of the request in flight itself (the first send is of the
    // caller's new record) is that request sent again.
    if (&rec == &m_Request) {
        ++m_nChunkSends;
        if (m_Recovery.On())
            m_Recovery.OnRequestSent(nNowUs);
    }
    return {0, out.qCount};
}
