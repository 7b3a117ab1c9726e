// SPDX-License-Identifier: Apache-2.0
// The event table's locks on Windows: a slim reader/writer lock and a
// condition variable per slot. Zero is SRWLOCK_INIT and
// CONDITION_VARIABLE_INIT, so static storage needs no set-up and nothing to
// tear down at unload (platform/EventSlots.h says why that matters).
#include "platform/EventSlots.h"
#include "platform/win32/LastError.h"

#include <windows.h>

namespace plat::eventslots
{

namespace
{

struct Locks {
    SRWLOCK table;
    SRWLOCK lock[kSlots];
    CONDITION_VARIABLE cond[kSlots];
};

Locks g_locks;

} // namespace

void LockTable()
{
    AcquireSRWLockExclusive(&g_locks.table);
}

void UnlockTable()
{
    ReleaseSRWLockExclusive(&g_locks.table);
}

void Lock(uint32_t index)
{
    AcquireSRWLockExclusive(&g_locks.lock[index]);
}

void Unlock(uint32_t index)
{
    ReleaseSRWLockExclusive(&g_locks.lock[index]);
}

void WakeAll(uint32_t index)
{
    WakeAllConditionVariable(&g_locks.cond[index]);
}

void Wait(uint32_t index, int64_t us)
{
    // Rounded up: a wait of less than a millisecond must still wait.
    const DWORD ms = us == kForever ? INFINITE : static_cast<DWORD>((us + 999) / 1000);
    SleepConditionVariableSRW(&g_locks.cond[index], &g_locks.lock[index], ms, 0);
}

void SetTooManyError()
{
    win32::SetPlatformError(ERROR_TOO_MANY_OPEN_FILES);
}

} // namespace plat::eventslots
