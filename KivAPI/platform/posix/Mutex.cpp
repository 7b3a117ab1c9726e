// SPDX-License-Identifier: Apache-2.0
// The recursive mutex lives inside the caller's CriticalSection storage.
#include "platform/Mutex.h"

#include <new>
#include <pthread.h>

namespace plat
{

// Stops the build where the mutex would outgrow the 64 bytes, since CsInit would then write past
// them.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::storage));
static_assert(alignof(pthread_mutex_t) <= alignof(CriticalSection));

namespace
{
pthread_mutex_t *Native(CriticalSection *cs)
{
    // The storage is declared as bytes, so launder is needed to reach the mutex that CsInit
    // constructed there; call CsInit first.
    return std::launder(reinterpret_cast<pthread_mutex_t *>(cs->storage));
}
} // namespace

void CsInit(CriticalSection *cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Lets the owning thread enter again without deadlock; each CsEnter then needs its own
    // CsLeave.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    auto *m = new (cs->storage) pthread_mutex_t;
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

void CsEnter(CriticalSection *cs)
{
    pthread_mutex_lock(Native(cs));
}

void CsLeave(CriticalSection *cs)
{
    pthread_mutex_unlock(Native(cs));
}

void CsDelete(CriticalSection *cs)
{
    pthread_mutex_destroy(Native(cs));
}

} // namespace plat
