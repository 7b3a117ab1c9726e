// SPDX-License-Identifier: Apache-2.0
// Milliseconds as the timespec that POSIX waits and sleeps take.
#pragma once

#include <cstdint>
#include <ctime>

namespace plat::posix
{

inline timespec MsToTimespec(uint32_t ms)
{
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
}

// The time on `clock` ms milliseconds from now: a deadline for a timed wait.
inline timespec DeadlineAfter(clockid_t clock, uint32_t ms)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    const timespec add = MsToTimespec(ms);
    ts.tv_sec += add.tv_sec;
    ts.tv_nsec += add.tv_nsec;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

} // namespace plat::posix
