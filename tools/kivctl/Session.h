// SPDX-License-Identifier: Apache-2.0
// One use of the library: the trace captured, the stream open, the units
// found and one of them selected; closed again at the end, whatever happens.
#pragma once

#include "TraceTap.h"
#include "UnitRecord.h"

#include <memory>
#include <string>
#include <vector>

namespace kivctl
{

// The library's recovery timer as kivctl sets it for itself when neither
// --recovery-ms nor KIVAPI_RECOVERY_MS says otherwise: the floor of the
// timeout, in milliseconds. Low, since the library's estimate of the unit's
// round trips and pauses raises the timeout wherever the link needs more;
// it only keeps the timer from firing faster than a host's own scheduling
// noise. (At 2 ms a 4 MiB write that loses 1 % of its chunks takes less
// than twice the time of a clean one on loopback.)
constexpr int kDefaultRecoveryMs = 2;

class Session
{
  public:
    struct Options {
        std::string traceFile;
        bool checkReceiveBuffer = false; // warn when reads may lose datagrams
        int recoveryMs = -1;             // the recovery timer's floor; -1: not given
    };

    // Throws Failure when the trace cannot be captured or the open fails.
    explicit Session(const Options &options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Listens for the whole of waitMs (the answers of every unit).
    void Listen(int waitMs);
    std::vector<UnitView> Units();
    // Waits up to waitMs for the unit named by `unitArg` (an index or a dotted
    // address) and selects it. Throws Failure (usage, no such unit).
    UnitView Select(const std::string &unitArg, int waitMs);
    // For a destructive command: an index is taken only when one unit
    // answered within waitMs, since indexes follow the order of the answers,
    // which can change from one run to the next.
    UnitView SelectForWrite(const std::string &unitArg, int waitMs);

    TraceTap &Tap() { return *m_tap; }
    void Close();

  private:
    void WarnAboutReceiveBuffer();
    void Rebroadcast(long long intervalMs);
    bool Present(const std::string &unitArg, bool byIndex, uint32_t index);

    std::unique_ptr<TraceTap> m_tap;
    bool m_open = false;
    long long m_lastBroadcastMs = 0;
};

// The remedy that goes with "no unit answered".
std::string NoUnitRemedy();

} // namespace kivctl
