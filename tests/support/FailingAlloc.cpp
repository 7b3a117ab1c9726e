// SPDX-License-Identifier: Apache-2.0
#include "support/FailingAlloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{

// Constant-initialised, so allocations made by static constructors elsewhere already find null
// here.
std::atomic<kivtest::RefuseAlloc> g_refuse{nullptr};

void *Allocate(size_t n) noexcept
{
    // Loaded once, so the null check and the call see the same pointer even if another thread
    // clears it in between.
    const kivtest::RefuseAlloc refuse = g_refuse.load(std::memory_order_acquire);
    if (refuse != nullptr && refuse(n))
        return nullptr;
    // malloc(0) may return null, which would pass for a failure, so size 0 asks for 1 byte.
    return std::malloc(n != 0 ? n : 1);
}

void *AllocateOrThrow(size_t n)
{
    void *p = Allocate(n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

} // namespace

namespace kivtest
{

// A thread that has already loaded the old function may still call it after this returns.
void SetRefuseAlloc(RefuseAlloc refuse)
{
    g_refuse.store(refuse, std::memory_order_release);
}

} // namespace kivtest

void *operator new(size_t n)
{
    return AllocateOrThrow(n);
}
void *operator new[](size_t n)
{
    return AllocateOrThrow(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    return Allocate(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    return Allocate(n);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    std::free(p);
}
// Called when a constructor throws inside a nothrow new expression; ordinary delete expressions do
// not come here.
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
