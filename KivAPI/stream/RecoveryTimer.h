// SPDX-License-Identifier: Apache-2.0
// The recovery timer, an opt-in of the host's. With its setting at T > 0
// milliseconds, a read whose request for the rest brought no data in order,
// and a write chunk whose acknowledgement does not come, are asked for again
// after a timeout estimated from the unit's own round trips as TCP estimates
// it (smoothed round trip plus four times its variation; for reads the pauses
// between the unit's datagrams too), never below T, doubling with each try up
// to the status-poll interval. Without the setting, or at 0, nothing here
// acts: the engine sends and traces what it always did.
//
// One unit, in the shape of a QUIC loss detector: the engine tells it what
// happened (a request sent, data in order or not, a chunk answered, the
// operation's end) and asks it what is due now. It owns its deadline. Times
// are microseconds of the engine's clock; everything but the floor and the
// deadline is used under the request lock.
#pragma once

#include "stream/EarlyData.h"
#include "stream/Recovery.h"

#include <atomic>
#include <cstdint>

class RecoveryTimer
{
  public:
    // What the engine is to ask again for.
    enum class Due : uint8_t { Nothing, Rest, Chunk };

    void Configure(int32_t nFloorMs) { m_nFloorMs.store(nFloorMs); }
    bool On() const { return m_nFloorMs.load() > 0; }
    int32_t FloorMs() const { return m_nFloorMs.load(); }
    // A unit was selected: its round trips and reordering are learnt anew.
    void ForgetUnit();
    // A read's data that came ahead of their place, and the reordering
    // learnt from them (the receive thread's, under the request lock).
    EarlyData &Early() { return m_Early; }

    // Events. An operation's first request went out.
    void OnOperationStart(int64_t nNowUs, bool bWrite);
    // The request in flight went out again, for whatever reason.
    void OnRequestSent(int64_t nNowUs);
    // A read's datagram: in order is the answer to the request in flight.
    void OnInOrderData(int64_t nNowUs);
    // Data in order that fill a gap the request for the rest was sent for:
    // the answer, or the datagram that later data overtook. It ends the wait
    // as data in order do, but gives no round trip; what it shows of how the
    // unit serves requests is learnt once the next datagram tells (Told).
    void OnGapFilled(int64_t nNowUs);
    void Told(bool bAnswer);
    // True when the request for the rest is to go again at once: this unit
    // was seen to begin anew on a request, yet the stream it replaces still
    // comes well past a round trip after it, so the request was lost.
    bool OnOtherData(int64_t nNowUs, bool bContinues);
    // How long ago the request for the rest went out, in microseconds.
    int64_t SinceAskedUs(int64_t nNowUs) const { return nNowUs - m_Read.nAskedAtUs; }
    // A request for the rest of a read went out, after a gap or at an end
    // with units missing: its answer is awaited.
    void OnAskedForRest(int64_t nNowUs);
    // A write's chunk was answered; the next one went out. bShowsChunk: the
    // unit's answers show which chunk they answer, so that a chunk sent
    // again cannot have its second answer taken for the next chunk's.
    void OnChunkAnswered(int64_t nNowUs);
    void OnChunkSent(int64_t nNowUs, bool bShowsChunk);
    // The operation ended, or another part of the engine asks from now on.
    void Stop() { m_nDeadlineUs.store(0); }

    // Takes what is due now; a deadline whose answer came meanwhile is
    // dropped.
    Due TakeDue(int64_t nNowUs);
    // A read's answer came with units missing: true when the rest is to be
    // asked for at once; otherwise the wait goes on (and starts, when the
    // request for the rest has none).
    bool OnEndWithUnitsMissing(int64_t nNowUs);
    // A request the timer asked for went out.
    void OnRecoverySent(int64_t nNowUs, Due due);

    // The deadline (0: none); read by the timer thread without the lock.
    int64_t DeadlineUs() const { return m_nDeadlineUs.load(); }
    // The timeout now: the estimate, at least the floor, backed off.
    int64_t TimeoutUs() const;
    // Starts the wait for an answer at nNowUs.
    void Arm(int64_t nNowUs) { m_nDeadlineUs.store(nNowUs + TimeoutUs()); }

  private:
    // A request that went out once gives a round-trip sample when it is
    // answered, and ends the backing off; one that went out more than once
    // gives neither, since the answer may be to either send (Karn's rule).
    void Answered(int64_t nNowUs, bool bSample);
    void EndWait(int64_t nNowUs, bool bSample);
    void AwaitRest(int64_t nNowUs);
    void DataPause(int64_t nNowUs);

    std::atomic<int32_t> m_nFloorMs{0};
    std::atomic<int64_t> m_nDeadlineUs{0};
    RttEstimator m_RoundTrip;
    EarlyData m_Early;
    int64_t m_nSentAtUs = -1;  // the request waiting for its answer; -1: none
    bool m_bSentAgain = false; // ... went out more than once
    int32_t m_nBackoff = 0;
    bool m_bWrite = false;

    // A read's part: the unit's pauses between datagrams, whether it has
    // sent any, and the request for the rest that is out.
    struct {
        RttEstimator pause;
        int64_t nLastDataUs = -1;
        bool bAnswered = false; // the operation had data: the timer may act
        bool bAwaitingRest = false;
        bool bFollowing = false;   // the old stream may still come
        int64_t nAskedAtUs = 0;    // the request for the rest went out
        bool bOldAfterAsk = false; // ... and the old stream still came after it
        bool bEndAfterAsk = false; // ... and ended with the unit's answer
    } m_Read;
    // What this unit does with a request for the rest while it streams:
    // begins anew from it (the old stream stops within a round trip), or
    // serves it after the old stream's end. Learnt from the answers; once
    // seen to queue, a unit is never asked again at once.
    enum class Serves : uint8_t { Unknown, Anew, InTurn };
    Serves m_eServes = Serves::Unknown;
    Serves m_eServesIfAnswer = Serves::Unknown; // a filled gap's, until told
    Serves HowItServes(int64_t nNowUs) const;

    // A write's part: the chunk in flight.
    struct {
        bool bShowsChunk = false; // its answers tell a second answer from the next chunk's
    } m_Chunk;
};
