// The recovery timer, an opt-in of the host's. With its setting at T > 0
// milliseconds, a read whose re-request brought no data in order, and a
// write chunk whose acknowledgement does not come, are asked for again after
// a timeout estimated from the unit's own round trips as TCP estimates it
// (smoothed round trip plus four times its variation; for reads the pauses
// between the unit's datagrams too), never below T, doubling with each try
// up to the status-poll interval. Without the setting, or at 0, nothing here
// acts: the engine sends and traces what it always did.
#pragma once

#include "stream/Policy.h"

#include <atomic>
#include <cstdint>
#include <string>

// The setting's text as Open found it. Empty text counts as not given.
struct RecoverySettingText {
    enum class Kind { Absent, Text, Unreadable };
    Kind kind = Kind::Absent;
    std::string text; // Kind::Text: the value's bytes up to its end
    int error = 0;    // Kind::Unreadable: the registry's error number
};

// Decimal text, blanks around it allowed: 0 to policy::kRecoveryFloorMaxMs. False otherwise.
bool ParseRecoveryMs(const std::string &text, int32_t *pMs);

// The floor Open configures (0: off) from the process's variable, else the
// registry value; traces one line when the timer is on, or when the value
// cannot be used (and then the timer is off).
int32_t SettleRecoveryFloor(const RecoverySettingText &registry);

// Smoothed round trip and its variation, as RFC 6298 keeps them.
class CRttEstimator
{
  public:
    void Reset();
    void Sample(int64_t nUs);
    bool HasSample() const { return m_bHasSample; }
    // Smoothed round trip plus its variation times K (at least the clock's
    // granularity), in microseconds; 0 before the first sample.
    int64_t TimeoutUs() const;

  private:
    double m_dSmoothed = 0;
    double m_dVariation = 0;
    bool m_bHasSample = false;
};

// The timer's state for the selected unit and the operation in progress.
// Everything but the floor and the deadline is used under the request lock.
// Times are microseconds of the engine's clock.
class CRecoveryTimer
{
  public:
    void Configure(int32_t nFloorMs) { m_nFloorMs.store(nFloorMs); }
    bool On() const { return m_nFloorMs.load() > 0; }
    int32_t FloorMs() const { return m_nFloorMs.load(); }

    // A unit was selected: its round trips are learnt anew.
    void ForgetUnit();
    // An operation's first request went out at nNowUs.
    void BeginOperation(int64_t nNowUs);
    // The request in flight went out again, for whatever reason.
    void OnSend(int64_t nNowUs);
    // The unit answered the request in flight (in-order data, an
    // acknowledgement taken). A request that went out once gives a round-trip
    // sample and ends the backing off; one that went out more than once gives
    // neither, since the answer may be to either send (Karn's rule).
    void OnAnswer(int64_t nNowUs);
    // A data datagram of the read arrived: the pause since the last one.
    void OnData(int64_t nNowUs);
    // A request for the rest went out: until the unit's stream breaks off,
    // the datagrams still coming may be the stream it was sending before,
    // with the answer queued behind them (SeeStream).
    void FollowStream() { m_bFollowing = true; }
    // A datagram that is not the answer: one that continues the unit's
    // stream starts the wait anew; one that does not (the unit began anew,
    // without the answer's first units) ends the following.
    void SeeStream(bool bContinues, int64_t nNowUs);

    // The timeout now: the estimate, at least the floor, backed off.
    int64_t TimeoutUs() const;
    void Arm(int64_t nNowUs) { m_nDeadlineUs.store(nNowUs + TimeoutUs()); }
    void Disarm() { m_nDeadlineUs.store(0); }
    // The deadline (0: none); read by the timer thread without the lock.
    int64_t DeadlineUs() const { return m_nDeadlineUs.load(); }
    // A recovery request went out: the next timeout is longer.
    void BackOff(int64_t nNowUs);
    int32_t BackoffSteps() const { return m_nBackoff; }

  private:
    std::atomic<int32_t> m_nFloorMs{0};
    std::atomic<int64_t> m_nDeadlineUs{0};
    CRttEstimator m_RoundTrip;
    CRttEstimator m_DataPause; // between a read's datagrams
    int64_t m_nSentAtUs = -1;  // the request waiting for its answer; -1: none
    bool m_bSentAgain = false; // ... went out more than once
    bool m_bFollowing = false; // the old stream may still come (FollowStream)
    int64_t m_nLastDataUs = -1;
    int32_t m_nBackoff = 0;
};
