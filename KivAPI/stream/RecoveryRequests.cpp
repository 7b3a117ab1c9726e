// SPDX-License-Identifier: Apache-2.0
// The recovery timer at work in the engine: the events the receive thread
// and the sends hand it, the timer's turn that sends what it says is due,
// and a read's end with units missing. Nothing here acts unless the setting
// turned the timer on.
#include "KivTracePhrases.h"
#include "stream/Addresses.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstdio>

namespace
{

// The reason goes before the request's own send line, in the same piece of
// trace; a reader tells a recovery request from the engine's other sends by
// the reason's opening words. (Formatted here, with the C library's rules.)
constexpr const char *kLeadFormatData =
    "\n" KIV_TRACE_RECOVERY_REQUEST "no data in order for %d ms; ";
constexpr const char *kLeadFormatAck =
    "\n" KIV_TRACE_RECOVERY_REQUEST "no acknowledgement for %d ms; ";
constexpr const char *kLeadFormatEnd =
    "\n" KIV_TRACE_RECOVERY_REQUEST "the answer ended with %lld units missing; ";
constexpr const char *kLeadFormatLost =
    "\n" KIV_TRACE_RECOVERY_REQUEST "the stream it replaces still comes after %d ms; ";
constexpr size_t kLeadSize = 96;

} // namespace

void CKivDataStrm::RecoveryOnData(const kiv::StrmDrvPkt &pkt, bool bInOrder, int64_t nStreamNext,
                                  int64_t nNowUs)
{
    if (!m_Recovery.On()) {
        return;
    }
    EarlyData &early = m_Recovery.Early();
    const EarlyData::Verdict verdict = early.Judge(pkt.qLba);
    if (verdict != EarlyData::Verdict::None) {
        m_Recovery.Told(verdict == EarlyData::Verdict::Answer);
    }
    const bool bContinues = pkt.qLba == nStreamNext;
    if (bInOrder && early.GapAsked()) {
        m_Recovery.OnGapFilled(nNowUs);
        early.Filled(AddWrapping(pkt.qLba, pkt.qCount), nStreamNext);
    } else if (bInOrder) {
        m_Recovery.OnInOrderData(nNowUs);
        early.Filled(AddWrapping(pkt.qLba, pkt.qCount), nStreamNext);
    } else if (m_Recovery.OnOtherData(nNowUs, bContinues)) {
        RecoveryAskAgainNow(nNowUs);
    }
}

// The request for the rest shown lost: asked again at once, traced and
// counted as the timer's own, and backed off as they are.
void CKivDataStrm::RecoveryAskAgainNow(int64_t nNowUs)
{
    char szLead[kLeadSize];
    std::snprintf(szLead, sizeof szLead, kLeadFormatLost,
                  static_cast<int>(m_Recovery.SinceAskedUs(nNowUs) / 1000));
    SendRequest(m_Request, nNowUs, szLead);
    m_bResendPending = true;
    m_Counters.nRecoveryRequests.fetch_add(1, std::memory_order_relaxed);
    m_Recovery.OnRecoverySent(nNowUs, RecoveryTimer::Due::Rest);
}

// The request for the rest of a read, or a write's next chunk, just went out.
void CKivDataStrm::RecoveryWaitForAnswer(int64_t nNowUs)
{
    if (!m_Recovery.On()) {
        return;
    }
    if (m_Kind == AccessKind::Write) {
        m_Recovery.OnChunkSent(nNowUs, m_WriteProof.Identifies());
    } else {
        m_Recovery.OnAskedForRest(nNowUs);
    }
}

bool CKivDataStrm::RecoveryAskForTheRest(int64_t nNowUs)
{
    if (m_nStoreRetryAtUs.load() != 0 || !m_Recovery.OnEndWithUnitsMissing(nNowUs)) {
        return false;
    }
    char szLead[kLeadSize];
    std::snprintf(szLead, sizeof szLead, kLeadFormatEnd, static_cast<long long>(m_Request.qCount));
    SendRequest(m_Request, nNowUs, szLead);
    m_bResendPending = true;
    m_Counters.nRecoveryRequests.fetch_add(1, std::memory_order_relaxed);
    m_Recovery.OnAskedForRest(nNowUs);
    return true;
}

// One recovery request at most per turn, and only while the answer it asks
// for is still missing.
void CKivDataStrm::RecoveryStep(int64_t nNowUs)
{
    const int64_t nDeadline = m_Recovery.DeadlineUs();
    if (nDeadline == 0 || nNowUs < nDeadline || !IsInProgress()) {
        return;
    }
    CScopedLock requestLock(m_pRequestLock);
    if (!IsInProgress()) {
        return;
    }
    // No block can take the data: the store's own retry asks then.
    if (m_nStoreRetryAtUs.load() != 0) {
        m_Recovery.Stop();
        return;
    }
    const RecoveryTimer::Due due = m_Recovery.TakeDue(nNowUs);
    if (due == RecoveryTimer::Due::Nothing) {
        return;
    }
    char szLead[kLeadSize];
    std::snprintf(szLead, sizeof szLead,
                  due == RecoveryTimer::Due::Chunk ? kLeadFormatAck : kLeadFormatData,
                  static_cast<int>(m_Recovery.TimeoutUs() / 1000));
    SendRequest(m_Request, nNowUs, szLead);
    m_Counters.nRecoveryRequests.fetch_add(1, std::memory_order_relaxed);
    m_Recovery.OnRecoverySent(nNowUs, due);
}

bool CKivDataStrm::RecoveryKeepEarly(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits,
                                     int64_t nNowUs)
{
    EarlyData &early = m_Recovery.Early();
    if (!m_Recovery.On() || !early.Reserve())
        return false;
    bool bKept = false;
    const bool bLoss = early.Arrived(pkt, pUnits, &bKept);
    if (!bKept)
        CountDropped();
    if (!bLoss)
        return true;
    if (!m_bResendPending) {
        ReRequest(nNowUs);
        RecoveryWaitForAnswer(nNowUs);
        early.Asked();
    }
    return true;
}

void CKivDataStrm::RecoveryTakeEarly(int64_t nNowUs)
{
    EarlyData &early = m_Recovery.Early();
    if (!m_Recovery.On())
        return;
    // Bounded: each turn stores one kept datagram and drops it, or ends.
    while (!early.Empty() && !(m_nReadCount > 0 && m_bAllReceived)) {
        const uint8_t *pUnits = nullptr;
        const kiv::StrmDrvPkt *pPkt = early.Find(m_Request.qLba, &pUnits);
        if (pPkt == nullptr)
            return;
        const kiv::StrmDrvPkt pkt = *pPkt;
        if (!StoreInOrder(pkt, pUnits, nNowUs))
            return; // kept for the store's retry to find
        early.Take(pkt.qLba);
    }
}

// The usual turn; shorter when a recovery falls due before its end.
uint32_t CKivDataStrm::TimerPauseMs() const
{
    const int64_t nDeadline = m_Recovery.DeadlineUs();
    if (nDeadline == 0 || !IsInProgress()) {
        return policy::kTimerTickMs;
    }
    // Whole milliseconds up: the turn must not come before the deadline.
    const int64_t nLeftMs = (nDeadline - NowUs() + 999) / 1000;
    return static_cast<uint32_t>(
        std::clamp<int64_t>(nLeftMs, policy::kRecoveryShortestTickMs, policy::kTimerTickMs));
}
