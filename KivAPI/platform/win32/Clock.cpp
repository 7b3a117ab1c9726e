/*
 * Reads two clocks in milliseconds: wall time, which can be set back, and uptime, which cannot.
 */
#include "platform/Clock.h"

#include <windows.h>

namespace plat
{

int64_t SystemTimeMs()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft); // 100-nanosecond units since 1601
    const auto ticks =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // 25,000 ticks give 2 ms; the epoch stays 1601.
    return ticks / 10000;
}

int64_t MonotonicMs()
{
    return static_cast<int64_t>(GetTickCount64());
}

} // namespace plat
