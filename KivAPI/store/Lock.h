// SPDX-License-Identifier: Apache-2.0
// The lock classes: a recursive critical section, its counted variant with an
// optional hook told about the outermost entry and leave, and the stack guard
// through which the library takes every lock.
#pragma once

#include "platform/Mutex.h"

#include <cstdint>

class CCriticalSectionHook
{
  public:
    virtual void OnFirstEnter(uint32_t dwHookParam) = 0;
    virtual void OnLastLeave(uint32_t dwHookParam) = 0;

  protected:
    ~CCriticalSectionHook() = default;
};

class CCriticalSection
{
  public:
    CCriticalSection();
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection &) = delete;
    CCriticalSection &operator=(const CCriticalSection &) = delete;

    virtual void Enter();
    virtual void Leave();

  protected:
    plat::CriticalSection m_cs;
};

// Final: deleted through its own pointer type only, never through the base.
class CAutoCriticalSection final : public CCriticalSection
{
  public:
    explicit CAutoCriticalSection(CCriticalSectionHook *pHook = nullptr, uint32_t dwHookParam = 0);

    virtual void EnterCounted(bool bUseHook);
    virtual void LeaveCounted(bool bUseHook);

    // Counted entries made and not yet left; meaningful to the holder only.
    int32_t LockCount() const { return m_nLockCount; }

  private:
    CCriticalSectionHook *m_pHook;
    uint32_t m_dwHookParam;
    int32_t m_nLockCount;
};

class CScopedLock
{
  public:
    explicit CScopedLock(CAutoCriticalSection *pLock);
    ~CScopedLock();
    CScopedLock(const CScopedLock &) = delete;
    CScopedLock &operator=(const CScopedLock &) = delete;

  private:
    CAutoCriticalSection *m_pLock;
};
