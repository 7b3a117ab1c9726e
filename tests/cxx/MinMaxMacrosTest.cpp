// SPDX-License-Identifier: Apache-2.0
// Windows' own headers define min and max as macros (unless NOMINMAX), and
// many hosts include them before KivAPI.hpp: the wrapper must still build.
// The standard headers come first, as <windows.h> would leave them.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#define min(a, b) (((a) < (b)) ? (a) : (b))
#define max(a, b) (((a) > (b)) ? (a) : (b))
// clang-format off: after the macros is the point
#include "KivAPI.hpp"
// clang-format on

TEST(WrapperHeader, BuildsUnderWindowsMinAndMaxMacros)
{
    EXPECT_EQ(kiv::library_error(10048).message(), "network error 10048: address already in use");
}
