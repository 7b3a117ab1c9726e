// SPDX-License-Identifier: Apache-2.0
// The recovery timer's state and its rules.
#include "stream/RecoveryTimer.h"

#include "stream/Policy.h"

#include <algorithm>

void RecoveryTimer::ForgetUnit()
{
    m_RoundTrip.Reset();
    m_Read.pause.Reset();
    m_Early.ForgetUnit();
    m_eServes = Serves::Unknown;
}

void RecoveryTimer::OnOperationStart(int64_t nNowUs, bool bWrite)
{
    Stop();
    m_nSentAtUs = nNowUs;
    m_bSentAgain = false;
    m_nBackoff = 0;
    m_bWrite = bWrite;
    const RttEstimator pause = m_Read.pause;
    m_Read = {};
    m_Read.pause = pause;
    m_Chunk = {};
}

void RecoveryTimer::OnRequestSent(int64_t nNowUs)
{
    if (m_nSentAtUs >= 0) {
        m_bSentAgain = true;
    } else {
        m_nSentAtUs = nNowUs;
        m_bSentAgain = false;
    }
}

// After an answer to a request sent more than once, the longer timeout
// stays until a request sent once is answered: were it to fall back at once,
// a timeout too short for the link would fire anew at every loss, and never
// learn better, since none of its answers gives a sample.
void RecoveryTimer::Answered(int64_t nNowUs, bool bSample)
{
    if (m_nSentAtUs < 0) {
        return;
    }
    // Data in order after a request sent once end the backing off even
    // when they cannot be timed (they may be the datagram overtaken before
    // it): the unit streams again.
    if (!m_bSentAgain) {
        if (bSample) {
            m_RoundTrip.Sample(nNowUs - m_nSentAtUs);
        }
        m_nBackoff = 0;
    }
    m_nSentAtUs = -1;
    m_bSentAgain = false;
}

void RecoveryTimer::DataPause(int64_t nNowUs)
{
    if (m_Read.nLastDataUs >= 0) {
        m_Read.pause.Sample(nNowUs - m_Read.nLastDataUs);
    }
    m_Read.nLastDataUs = nNowUs;
    m_Read.bAnswered = true;
}

// The answer to a request for the rest that went out once, with the old
// stream still coming after it: within the timeout and without that stream's
// own end, the unit began anew; else it served the request after the old
// stream (or the host was that far behind, which is as well not asked into).
RecoveryTimer::Serves RecoveryTimer::HowItServes(int64_t nNowUs) const
{
    if (!m_Read.bAwaitingRest || !m_Read.bOldAfterAsk || m_nSentAtUs < 0 || m_bSentAgain ||
        m_eServes == Serves::InTurn) {
        return m_eServes;
    }
    const bool bAnew = !m_Read.bEndAfterAsk && SinceAskedUs(nNowUs) <= TimeoutUs();
    return bAnew ? Serves::Anew : Serves::InTurn;
}

// The wait for the answer to the request in flight is over.
void RecoveryTimer::EndWait(int64_t nNowUs, bool bSample)
{
    Answered(nNowUs, bSample);
    m_Read.bAwaitingRest = false;
    m_Read.bFollowing = false;
    Stop();
}

// The pause is taken first: the timeout that judges how the unit serves
// includes it.
void RecoveryTimer::OnInOrderData(int64_t nNowUs)
{
    DataPause(nNowUs);
    m_eServes = HowItServes(nNowUs);
    EndWait(nNowUs, true);
}

void RecoveryTimer::OnGapFilled(int64_t nNowUs)
{
    DataPause(nNowUs);
    m_eServesIfAnswer = HowItServes(nNowUs);
    EndWait(nNowUs, false);
}

// The answer comes after the rest of the stream the unit was sending when
// the request reached it: what the host's socket still holds of it, and, for
// a unit that serves requests in turn, all of that stream. Asked again
// meanwhile, a unit that begins anew would do so once more, and one that
// queues would send the whole rest once more for each ask. So the wait
// starts anew while that stream goes on; if the request itself was lost, the
// stream's own end (and its answer) comes no later than the read's end.
//
// A unit seen to begin anew stops the old stream within a round trip of
// hearing the request; when it still comes well after that (the timeout),
// the request was lost, and goes again at once.
void RecoveryTimer::Told(bool bAnswer)
{
    if (bAnswer) {
        m_eServes = m_eServesIfAnswer;
    }
    m_eServesIfAnswer = Serves::Unknown;
}

bool RecoveryTimer::OnOtherData(int64_t nNowUs, bool bContinues)
{
    DataPause(nNowUs);
    if (m_Read.bAwaitingRest) {
        m_Read.bOldAfterAsk = true;
    }
    if (!m_Read.bFollowing || DeadlineUs() == 0) {
        return false;
    }
    m_Read.bFollowing = bContinues;
    if (!bContinues) {
        return false;
    }
    if (m_eServes == Serves::Anew && SinceAskedUs(nNowUs) > TimeoutUs()) {
        return true;
    }
    Arm(nNowUs);
    return false;
}

// A request for the rest went out at nNowUs: what follows it tells whether
// it was heard.
void RecoveryTimer::AwaitRest(int64_t nNowUs)
{
    m_Read.bAwaitingRest = true;
    m_Read.nAskedAtUs = nNowUs;
    m_Read.bOldAfterAsk = false;
    m_Read.bEndAfterAsk = false;
}

// Before the operation's first datagram nothing here acts, so that a unit
// slow to start is asked no more often than without the timer.
void RecoveryTimer::OnAskedForRest(int64_t nNowUs)
{
    AwaitRest(nNowUs);
    if (On() && m_Read.bAnswered) {
        Arm(nNowUs);
        m_Read.bFollowing = true;
    }
}

void RecoveryTimer::OnChunkAnswered(int64_t nNowUs)
{
    Answered(nNowUs, true);
}

void RecoveryTimer::OnChunkSent(int64_t nNowUs, bool bShowsChunk)
{
    m_Chunk.bShowsChunk = bShowsChunk;
    if (On() && bShowsChunk) {
        Arm(nNowUs);
    }
}

// A unit whose answers carry fields of their own (or that has not yet shown
// which it does) gets its chunks again only as without the timer: on a
// status report or after the long silence.
RecoveryTimer::Due RecoveryTimer::TakeDue(int64_t nNowUs)
{
    const int64_t nDue = DeadlineUs();
    if (!On() || nDue == 0 || nNowUs < nDue) {
        return Due::Nothing;
    }
    const bool bWanted = m_bWrite ? m_Chunk.bShowsChunk : m_Read.bAwaitingRest;
    if (!bWanted) {
        Stop();
        return Due::Nothing;
    }
    return m_bWrite ? Due::Chunk : Due::Rest;
}

// The unit says the read is done, yet units are missing: their datagrams
// were lost on the way, or it answered a request that a later one replaced.
// A request for the rest that is out and not yet overdue is waited for: this
// answer may end the stream it replaced, and a unit that serves requests in
// turn sends that request's stream next. Otherwise the rest is asked for at
// once, rather than at the next status poll.
bool RecoveryTimer::OnEndWithUnitsMissing(int64_t nNowUs)
{
    if (m_Read.bAwaitingRest) {
        m_Read.bEndAfterAsk = true;
    }
    if (!On() || !m_Read.bAnswered) {
        return false;
    }
    const int64_t nDeadline = DeadlineUs();
    if (m_Read.bAwaitingRest && nDeadline == 0) {
        Arm(nNowUs);
        return false;
    }
    return !(m_Read.bAwaitingRest && nNowUs < nDeadline);
}

void RecoveryTimer::OnRecoverySent(int64_t nNowUs, Due due)
{
    if (due != Due::Chunk) {
        AwaitRest(nNowUs);
        m_Read.bFollowing = true;
    }
    if (TimeoutUs() < policy::kRecoveryCeilingMs * 1000) {
        ++m_nBackoff;
    }
    Arm(nNowUs);
}

int64_t RecoveryTimer::TimeoutUs() const
{
    constexpr int64_t kCeilingUs = policy::kRecoveryCeilingMs * 1000;
    const int64_t estimate = std::max<int64_t>(
        {int64_t{FloorMs()} * 1000, m_RoundTrip.TimeoutUs(), m_Read.pause.TimeoutUs()});
    int64_t t = std::min(estimate, kCeilingUs);
    for (int32_t i = 0; i < m_nBackoff && t < kCeilingUs; ++i) {
        t = std::min(t * policy::kRecoveryBackoffFactor, kCeilingUs);
    }
    return t;
}
