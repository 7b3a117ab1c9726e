// SPDX-License-Identifier: Apache-2.0
#include "platform/Clock.h"

#include "platform/Thread.h"

#include <chrono>
#include <gtest/gtest.h>

namespace
{

TEST(ClockTest, SystemTimeIsUnixMilliseconds)
{
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The second of tolerance covers the time that passes between the two readings.
    EXPECT_NEAR(static_cast<double>(plat::SystemTimeMs()), static_cast<double>(now), 1000.0);
}

TEST(ClockTest, MonotonicNeverGoesBackAndCountsSleeps)
{
    int64_t last = plat::MonotonicMs();
    for (int i = 0; i < 10000; ++i) {
        const int64_t t = plat::MonotonicMs();
        ASSERT_GE(t, last);
        last = t;
    }
    plat::SleepMs(20);
    // Whole milliseconds on both sides: one may be lost to truncation.
    EXPECT_GE(plat::MonotonicMs() - last, 19);
}

} // namespace
