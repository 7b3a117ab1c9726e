// SPDX-License-Identifier: Apache-2.0
// Threads on POSIX; COM has no counterpart here.
#include "platform/Thread.h"

#include "platform/posix/ErrorMap.h"
#include "platform/posix/Timespec.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

namespace plat
{

namespace
{

enum class Ownership : int { Joinable, Done, LetGo };

// Shared by the thread and its handle; whichever of them is last frees it.
struct ThreadRecord {
    pthread_t thread;
    ThreadProc proc;
    void *arg;
    std::atomic<Ownership> state{Ownership::Joinable};
};

std::atomic<uint32_t> g_nextThreadId{1};

void *Trampoline(void *p)
{
    auto *rec = static_cast<ThreadRecord *>(p);
    rec->proc(rec->arg);
    if (rec->state.exchange(Ownership::Done) == Ownership::LetGo) {
        delete rec; // the handle was closed while the thread ran
    }
    return nullptr;
}

} // namespace

ThreadHandle ThreadStart(ThreadProc proc, void *arg, uint32_t *threadId)
{
    auto *rec = new (std::nothrow) ThreadRecord{{}, proc, arg};
    if (rec == nullptr) {
        posix::SetPlatformError(ENOMEM);
        return kNoThread;
    }
    const int err = pthread_create(&rec->thread, nullptr, &Trampoline, rec);
    if (err != 0) {
        delete rec;
        posix::SetPlatformError(err);
        return kNoThread;
    }
    if (threadId != nullptr) {
        *threadId = g_nextThreadId.fetch_add(1);
    }
    return reinterpret_cast<ThreadHandle>(rec);
}

void ThreadClose(ThreadHandle t, uint32_t waitMs)
{
    auto *rec = reinterpret_cast<ThreadRecord *>(t);
    if (rec == nullptr) {
        return;
    }
    const pthread_t thread = rec->thread;
    // pthread_timedjoin_np measures its deadline on the realtime clock.
    const timespec deadline = posix::DeadlineAfter(CLOCK_REALTIME, waitMs);
    if (pthread_timedjoin_np(thread, nullptr, &deadline) == 0) {
        delete rec;
        return;
    }
    // Still running (or ended by the process's exit): let it go, and let it
    // free the record when it ends, unless it has just ended.
    if (rec->state.exchange(Ownership::LetGo) == Ownership::Done) {
        pthread_join(thread, nullptr);
        delete rec;
        return;
    }
    pthread_detach(thread);
}

void SleepMs(uint32_t ms)
{
    timespec left = posix::MsToTimespec(ms);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void ComInitThread() {}

void ComUninitThread() {}

} // namespace plat
