// SPDX-License-Identifier: Apache-2.0
// The event table's locks on POSIX: a mutex and a condition variable per
// slot, the condition on the monotonic clock, made at first use and never
// destroyed (platform/EventSlots.h says why).
#include "platform/EventSlots.h"
#include "platform/posix/ErrorMap.h"
#include "platform/posix/Timespec.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace plat::eventslots
{

namespace
{

struct Locks {
    pthread_mutex_t table;
    pthread_mutex_t mutex[kSlots];
    pthread_cond_t cond[kSlots];

    Locks()
    {
        pthread_mutex_init(&table, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        for (uint32_t i = 0; i < kSlots; ++i) {
            pthread_mutex_init(&mutex[i], nullptr);
            pthread_cond_init(&cond[i], &attr);
        }
        pthread_condattr_destroy(&attr);
    }
};

// Never destroyed: the stream may close its event during static destruction.
Locks &Get()
{
    static Locks *locks = new Locks;
    return *locks;
}

} // namespace

void LockTable()
{
    pthread_mutex_lock(&Get().table);
}

void UnlockTable()
{
    pthread_mutex_unlock(&Get().table);
}

void Lock(uint32_t index)
{
    pthread_mutex_lock(&Get().mutex[index]);
}

void Unlock(uint32_t index)
{
    pthread_mutex_unlock(&Get().mutex[index]);
}

void WakeAll(uint32_t index)
{
    pthread_cond_broadcast(&Get().cond[index]);
}

void Wait(uint32_t index, int64_t us)
{
    Locks &l = Get();
    if (us == kForever) {
        pthread_cond_wait(&l.cond[index], &l.mutex[index]);
        return;
    }
    const timespec deadline = posix::DeadlineAfterUs(CLOCK_MONOTONIC, us);
    pthread_cond_timedwait(&l.cond[index], &l.mutex[index], &deadline);
}

void SetTooManyError()
{
    posix::SetPlatformError(EMFILE);
}

} // namespace plat::eventslots
