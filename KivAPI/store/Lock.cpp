// SPDX-License-Identifier: Apache-2.0
// The lock classes over the platform's recursive critical section.
#include "store/Lock.h"

CCriticalSection::CCriticalSection()
{
    plat::CsInit(&m_cs);
}

CCriticalSection::~CCriticalSection()
{
    plat::CsDelete(&m_cs);
}

void CCriticalSection::Enter()
{
    plat::CsEnter(&m_cs);
}

void CCriticalSection::Leave()
{
    plat::CsLeave(&m_cs);
}

CAutoCriticalSection::CAutoCriticalSection(CCriticalSectionHook *pHook, uint32_t dwHookParam)
    : m_pHook(pHook), m_dwHookParam(dwHookParam), m_nLockCount(0)
{
}

// The count changes only while m_cs is held, so it needs no atomics; the
// hook runs on the locking thread, inside the lock.
void CAutoCriticalSection::EnterCounted(bool bUseHook)
{
    plat::CsEnter(&m_cs);
    ++m_nLockCount;
    if (bUseHook && m_pHook != nullptr && m_nLockCount == 1)
        m_pHook->OnFirstEnter(m_dwHookParam);
}

void CAutoCriticalSection::LeaveCounted(bool bUseHook)
{
    --m_nLockCount;
    if (bUseHook && m_pHook != nullptr && m_nLockCount == 0)
        m_pHook->OnLastLeave(m_dwHookParam);
    plat::CsLeave(&m_cs);
}

CScopedLock::CScopedLock(CAutoCriticalSection *pLock) : m_pLock(pLock)
{
    m_pLock->EnterCounted(true);
}

CScopedLock::~CScopedLock()
{
    m_pLock->LeaveCounted(true);
}
