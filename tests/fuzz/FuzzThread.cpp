// SPDX-License-Identifier: Apache-2.0
// The program fuzz target's threads: its stream is never opened, so no
// worker starts, and no sleep costs an input its time.
#include "platform/Thread.h"

namespace plat
{

ThreadHandle ThreadStart(ThreadProc, void *, uint32_t *)
{
    return kNoThread;
}
void ThreadClose(ThreadHandle, uint32_t) {}
void SleepMs(uint32_t) {}
void ComInitThread() {}
void ComUninitThread() {}

} // namespace plat
