// The fuzz build's threads: the stream is never opened, so no worker
// starts, and the handler's pause for a busy unit returns at once; a
// 300 ms sleep per input would leave the fuzzer nearly idle.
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
