// The recovery timer at work in the engine: what a read's data and a write's
// acknowledgements tell it, the timer's turn that asks again when an answer
// is overdue, and a read's end with units missing. Nothing here acts unless
// the setting turned the timer on; before an operation's first answer from
// the unit nothing here acts either, so that a unit slow to start is asked
// no more often than without the timer.
#include "KivTracePhrases.h"
#include "platform/Clock.h"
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
constexpr size_t kLeadSize = 96;

} // namespace

void CKivDataStrm::RecoveryOnData(bool bInOrder, bool bContinues, int64_t nNow)
{
    if (!m_Recovery.On()) {
        return;
    }
    m_Recovery.OnData(nNow);
    if (bInOrder) {
        m_Recovery.OnAnswer(nNow);
        m_Recovery.Disarm();
    } else {
        m_Recovery.SeeStream(bContinues, nNow);
    }
}

void CKivDataStrm::RecoveryOnAck(int64_t nNowUs)
{
    if (m_Recovery.On()) {
        m_Recovery.OnAnswer(nNowUs);
    }
}

// A read has had its answer once data came; a write, once a chunk was
// acknowledged, which is the only way here.
//
// A chunk sent twice may be answered twice, and only a unit whose answers
// show their chunk lets the second answer be told from the next chunk's.
// A unit whose answers carry fields of their own (or that has not yet shown
// which it does) therefore gets its chunks again only as without the timer:
// on a status report or after the long silence.
bool CKivDataStrm::RecoveryMayAskAgain() const
{
    if (m_Request.bAccess == StrmPktAccess_Write) {
        return m_WriteProof.Identifies();
    }
    return m_bDataSeen;
}

void CKivDataStrm::RecoveryWaitForAnswer(int64_t nNowUs)
{
    if (m_Recovery.On() && RecoveryMayAskAgain()) {
        m_Recovery.Arm(nNowUs);
        m_Recovery.FollowStream();
    }
}

void CKivDataStrm::RecoveryStop()
{
    m_Recovery.Disarm();
}

// The unit says the read is done, yet units are missing: their datagrams
// were lost on the way, or it answered a request that a later one replaced.
// Unless a request for them is already out and not yet overdue, they are
// asked for at once, rather than at the next status poll.
bool CKivDataStrm::RecoveryAskForTheRest(int64_t nNow)
{
    if (!m_Recovery.On() || !m_bDataSeen || m_nStoreRetryAtUs.load() != 0) {
        return false;
    }
    // A request for the rest that is out and not yet overdue is waited for:
    // this answer may end the stream it replaced, and a unit that serves
    // requests in turn sends that request's stream next.
    const int64_t nDeadline = m_Recovery.DeadlineUs();
    if (m_bResendPending && nDeadline == 0) {
        m_Recovery.Arm(nNow);
        return false;
    }
    if (m_bResendPending && nNow < nDeadline) {
        return false;
    }
    char szLead[kLeadSize];
    std::snprintf(szLead, sizeof szLead, kLeadFormatEnd, static_cast<long long>(m_Request.qCount));
    SendRequest(m_Request, nNow, szLead);
    m_bResendPending = true;
    m_Counters.nRecoveryRequests.fetch_add(1, std::memory_order_relaxed);
    m_Recovery.Arm(nNow);
    m_Recovery.FollowStream();
    return true;
}

// One recovery request at most per turn, and only while the answer it asks
// for is still missing.
void CKivDataStrm::RecoveryStep(int64_t nNow)
{
    const int64_t nDeadline = m_Recovery.DeadlineUs();
    if (nDeadline == 0 || nNow < nDeadline || !IsInProgress()) {
        return;
    }
    CScopedLock requestLock(m_pRequestLock);
    const int64_t nDue = m_Recovery.DeadlineUs();
    if (!m_Recovery.On() || !IsInProgress() || nDue == 0 || nNow < nDue) {
        return;
    }
    const bool bWrite = m_Request.bAccess == StrmPktAccess_Write;
    // Data in order came meanwhile, or no block can take them (the store's
    // own retry asks then).
    if ((!bWrite && !m_bResendPending) || m_nStoreRetryAtUs.load() != 0 || !RecoveryMayAskAgain()) {
        m_Recovery.Disarm();
        return;
    }
    char szLead[kLeadSize];
    std::snprintf(szLead, sizeof szLead, bWrite ? kLeadFormatAck : kLeadFormatData,
                  static_cast<int>(m_Recovery.TimeoutUs() / 1000));
    SendRequest(m_Request, nNow, szLead);
    m_Counters.nRecoveryRequests.fetch_add(1, std::memory_order_relaxed);
    m_Recovery.BackOff(nNow);
    m_Recovery.FollowStream();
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
