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

// The time on `clock` `us` microseconds (0 or more) from now: a deadline for
// a timed wait.
inline timespec DeadlineAfterUs(clockid_t clock, int64_t us)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    ts.tv_sec += static_cast<time_t>(us / 1000000);
    ts.tv_nsec += static_cast<long>(us % 1000000) * 1000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// The same, `ms` milliseconds from now.
inline timespec DeadlineAfter(clockid_t clock, uint32_t ms)
{
    return DeadlineAfterUs(clock, static_cast<int64_t>(ms) * 1000);
}

} // namespace plat::posix
