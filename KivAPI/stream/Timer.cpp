// SPDX-License-Identifier: Apache-2.0
// Cancel, the status queries and the timer's turn: a status request at each
// poll interval while an operation is in progress, and the request again
// after the resend interval without a stream-driver datagram from the unit
// (both in Policy.h).
#include "KivTracePhrases.h"
#include "platform/Clock.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

int32_t CKivDataStrm::CancelCurrentOperation()
{
    CScopedLock requestLock(m_pRequestLock);
    const bool bRead = IsInProgress() && m_Kind == AccessKind::ReadUnits;
    {
        CScopedLock sendLock(m_pLock);
        uint8_t abBuf[kiv::kStrmDataOffset];
        const int nLen = kiv::BuildBareRequest(abBuf, kiv::StrmPktCmd_Cancel);
        const int32_t r = SendDatagram(abBuf, nLen, m_UnitAddr.Load());
        if (r != 0) {
            TracePrintf("send() failed: error %d\n", r);
            return r;
        }
        // The result before the in-progress byte, that byte before the event:
        // a host that sees the status change reads the new result.
        m_nResult.store(KIV_RESULT_CANCELLED);
        SetInProgressByte(0);
        const plat::EventHandle hEvent = m_hStatusEvent.load();
        if (hEvent != plat::kNoEvent)
            plat::EventSignal(hEvent);
        TracePrintf("\nOperation is interrupted. Error: %d\n", m_nResult.load());
    }
    // The cancelled read's units stored so far are the host's now; left
    // open, its block would be completed by the next read's data and handed
    // out in the middle of that read. (The queue's lock is never taken with
    // the send lock.)
    if (bRead)
        m_Blocks.CloseBlock();
    return 0;
}

int32_t CKivDataStrm::SendStatusRequest()
{
    CScopedLock sendLock(m_pLock);
    uint8_t abBuf[kiv::kStrmDataOffset];
    const int nLen = kiv::BuildBareRequest(abBuf, kiv::StrmPktCmd_Status);
    const plat::SockAddrIn to = m_UnitAddr.Load();
    const int32_t r = SendDatagram(abBuf, nLen, to);
    if (r != 0) {
        TracePrintf("send() failed: error %d\n", r);
        return r;
    }
    char szAddr[16];
    plat::InetNtoa(to.sin_addr, szAddr);
    TracePrintf("\n" KIV_TRACE_STATUS_REQUEST " %s\n", szAddr);
    m_Counters.nStatusRequests.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int32_t CKivDataStrm::GetStatus() const
{
    return IsInProgress() ? KIV_STATUS_IN_PROGRESS : m_nResult.load();
}

int32_t CKivDataStrm::WaitForStatusChange(uint16_t wTimeoutMs)
{
    const plat::EventHandle hEvent = m_hStatusEvent.load();
    if (hEvent != plat::kNoEvent)
        plat::EventWait(hEvent, wTimeoutMs);
    return GetStatus();
}

// The request again for a unit that reported itself busy, once its pause is
// over, and only for the operation that was in progress then.
void CKivDataStrm::BusyResendStep(int64_t nNowUs)
{
    const int64_t nDeadline = m_nBusyResendDeadlineUs.load();
    if (nDeadline < 0 || nNowUs < nDeadline)
        return;
    CScopedLock requestLock(m_pRequestLock);
    if (m_nBusyResendDeadlineUs.exchange(-1) < 0)
        return;
    if (IsInProgress() && m_nBusyResendSeq == m_nOperationSeq)
        SendRequest(m_Request, nNowUs);
}

// Every path that moves the resend deadline comes here: the start of an
// operation, each stream-driver datagram from the unit, and the resend itself.
// The status poll and the resend keep their whole milliseconds.
void CKivDataStrm::MoveResendDeadline(int64_t nNowUs)
{
    m_nResendDeadlineMs.store(nNowUs / 1000 + policy::kResendMs);
}

// One turn reads the clock once. Each deadline is moved before its send, so
// a send that fails is tried again at the next deadline, not at every turn.
void CKivDataStrm::TimerStep()
{
    const int64_t nNowUs = NowUs();
    const int64_t nNowMs = nNowUs / 1000;
    BusyResendStep(nNowUs);
    if (!IsInProgress())
        return;
    AskAgainAfterStoreFailure(nNowUs);
    RecoveryStep(nNowUs);
    if (nNowMs > m_nPollDeadlineMs.load()) {
        m_nPollDeadlineMs.store(nNowMs + policy::kStatusPollMs);
        SendStatusRequest();
    }
    if (nNowMs <= m_nResendDeadlineMs.load())
        return;
    // The request is touched only under its lock; the receive thread may
    // have moved the deadline or ended the operation meanwhile.
    CScopedLock requestLock(m_pRequestLock);
    if (!IsInProgress() || nNowMs <= m_nResendDeadlineMs.load())
        return;
    MoveResendDeadline(nNowUs);
    SendRequest(m_Request, nNowUs);
    m_Counters.nResends.fetch_add(1, std::memory_order_relaxed);
}
