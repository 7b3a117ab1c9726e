// SPDX-License-Identifier: Apache-2.0
// The critical section lives inside the caller's CriticalSection storage.
#include "platform/Mutex.h"

#include <new>
#include <windows.h>

namespace plat
{

// Too small a storage would let CsInit write past the caller's object.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::storage));
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection));

namespace
{
CRITICAL_SECTION *Native(CriticalSection *cs)
{
    // Valid only between CsInit and CsDelete; launder yields a pointer to the object that CsInit
    // constructed in these bytes.
    return std::launder(reinterpret_cast<CRITICAL_SECTION *>(cs->storage));
}
} // namespace

void CsInit(CriticalSection *cs)
{
    InitializeCriticalSection(new (cs->storage) CRITICAL_SECTION);
}

void CsEnter(CriticalSection *cs)
{
    EnterCriticalSection(Native(cs));
}

void CsLeave(CriticalSection *cs)
{
    LeaveCriticalSection(Native(cs));
}

void CsDelete(CriticalSection *cs)
{
    // No thread may still own the section; the storage itself stays with the caller.
    DeleteCriticalSection(Native(cs));
}

} // namespace plat
