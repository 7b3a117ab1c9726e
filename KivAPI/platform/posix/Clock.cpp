// SPDX-License-Identifier: Apache-2.0
#include "platform/Clock.h"

#include <ctime>

namespace plat
{

int64_t SystemTimeMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Through 100-nanosecond units, as Windows counts its system time.
    const int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return ticks / 10000;
}

int64_t MonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace plat
