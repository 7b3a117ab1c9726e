// SPDX-License-Identifier: Apache-2.0
// Threads, sleep and per-thread COM initialisation (a no-op off Windows).
#pragma once

#include <cstdint>

namespace plat
{

using ThreadHandle = intptr_t;
constexpr ThreadHandle kNoThread = 0;
using ThreadProc = uint32_t (*)(void *arg);

// Starts `proc(arg)` at once. Returns kNoThread on failure.
ThreadHandle ThreadStart(ThreadProc proc, void *arg, uint32_t *threadId);
// Releases the handle of a thread that has acknowledged its stop: waits at
// most `waitMs` for it to end, then lets it go.
void ThreadClose(ThreadHandle t, uint32_t waitMs);
void SleepMs(uint32_t ms);

void ComInitThread();
void ComUninitThread();

} // namespace plat
