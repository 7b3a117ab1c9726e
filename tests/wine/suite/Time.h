// SPDX-License-Identifier: Apache-2.0
// Millisecond clock and sleep for the Wine tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace winetest
{

inline int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace winetest
