// Clocks in milliseconds.
#pragma once

#include <cstdint>

namespace plat
{

// System time in 100-nanosecond units since the platform's epoch, divided by
// 10000.
int64_t SystemTimeMs();
// A clock that never goes back; used for deadlines.
int64_t MonotonicMs();

} // namespace plat
