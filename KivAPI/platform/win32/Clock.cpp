// SPDX-License-Identifier: Apache-2.0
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

// QueryPerformanceCounter never fails on Windows XP and later; its
// frequency is fixed at boot.
int64_t MonotonicUs()
{
    static const int64_t nFrequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const int64_t n = static_cast<int64_t>(c.QuadPart);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    return n / nFrequency * 1000000 + n % nFrequency * 1000000 / nFrequency;
}

} // namespace plat
