// SPDX-License-Identifier: Apache-2.0
// Clocks.
#pragma once

#include <cstdint>

namespace plat
{

// System time in 100-nanosecond units since the platform's epoch, divided by
// 10000.
int64_t SystemTimeMs();
// A clock that never goes back, in microseconds: the engine's deadlines. A
// millisecond clock would let a 2 ms wait end after 1 ms, and Windows' tick
// count moves in steps of about 15.6 ms.
int64_t MonotonicUs();
// The same clock in milliseconds.
inline int64_t MonotonicMs()
{
    return MonotonicUs() / 1000;
}

} // namespace plat
