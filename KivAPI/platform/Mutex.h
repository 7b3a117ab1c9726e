// SPDX-License-Identifier: Apache-2.0
// A recursive mutex: the platform's critical section on Windows, a recursive
// pthread mutex on POSIX.
#pragma once

namespace plat
{

struct CriticalSection {
    alignas(8) unsigned char storage[64];
};

void CsInit(CriticalSection *cs);
void CsEnter(CriticalSection *cs);
void CsLeave(CriticalSection *cs);
void CsDelete(CriticalSection *cs);

} // namespace plat
