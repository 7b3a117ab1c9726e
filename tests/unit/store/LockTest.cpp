// SPDX-License-Identifier: Apache-2.0
// The lock classes: counted entries, the hook told about the outermost pair
// only, a second thread kept out until the holder's last leave, and release
// on the way out of an exception.
#include "store/Lock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Drives a counted lock from one thread, from two, and through stack unwinding, comparing the
// count it reports with a log kept by its hook. Hook and lock need each other: the hook is built
// first, its address goes to the lock's constructor, and the hook's lock pointer is set before the
// first counted entry. Scoped locks behave as counted entries that use the hook, so both forms
// give the same log.
constexpr uint32_t kParam = 0xC0FFEE42;

// Records every hook call with its parameter, the lock's count at the time
// and a tag of the calling thread. Calls run inside the lock, so the log
// needs no lock of its own.
class RecordingHook : public CCriticalSectionHook
{
  public:
    struct Call {
        std::string what;
        uint32_t param;
        int32_t count;
        int tag;
    };
    // Both callbacks dereference this without a null check, so it must be set before any entry
    // that uses the hook.
    CAutoCriticalSection *lock = nullptr;
    std::vector<Call> calls;

    void OnFirstEnter(uint32_t p) override
    {
        calls.push_back({"first", p, lock->LockCount(), Tag()});
    }
    void OnLastLeave(uint32_t p) override
    {
        // The count is already 0 here although the thread still owns the section: the hook runs
        // after the decrement and before the release.
        calls.push_back({"last", p, lock->LockCount(), Tag()});
    }

    // Thread-local, so the main thread logs 0 without any setup and another thread must set its
    // own tag before it takes the lock.
    static int &Tag()
    {
        thread_local int tag = 0;
        return tag;
    }
};

struct NestCase {
    const char *name;
    bool install;
    // Passed to each counted enter and leave. Calls are expected only if this and install are both
    // true.
    bool useHook;
    int depth;
};

TEST(Lock, CountedEntriesNestAndTheHookSeesOnlyTheOutermostPair)
{
    const NestCase cases[] = {
        {"hook, depth 1", true, true, 1},
        {"hook, depth 3", true, true, 3},
        {"hook not used", true, false, 2},
        {"no hook installed", false, true, 2},
    };
    for (const NestCase &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHook hook;
        CAutoCriticalSection lock(c.install ? &hook : nullptr, kParam);
        hook.lock = &lock;
        const bool expectCalls = c.install && c.useHook;

        EXPECT_EQ(lock.LockCount(), 0);
        for (int i = 1; i <= c.depth; ++i) {
            lock.EnterCounted(c.useHook);
            EXPECT_EQ(lock.LockCount(), i);
            EXPECT_EQ(hook.calls.size(), expectCalls ? 1u : 0u);
        }
        // Here i is the count expected after the leave. Depth 3 gives 2, 1, 0, and the log grows
        // from one call to two only at 0.
        for (int i = c.depth - 1; i >= 0; --i) {
            lock.LeaveCounted(c.useHook);
            EXPECT_EQ(lock.LockCount(), i);
            EXPECT_EQ(hook.calls.size(), expectCalls ? (i == 0 ? 2u : 1u) : 0u);
        }
        if (expectCalls) {
            ASSERT_EQ(hook.calls.size(), 2u);
            EXPECT_EQ(hook.calls[0].what, "first");
            EXPECT_EQ(hook.calls[0].param, kParam);
            EXPECT_EQ(hook.calls[0].count, 1);
            EXPECT_EQ(hook.calls[1].what, "last");
            EXPECT_EQ(hook.calls[1].param, kParam);
            EXPECT_EQ(hook.calls[1].count, 0);
        }
    }
}

TEST(Lock, PlainEnterAndLeaveDoNotTouchTheCount)
{
    RecordingHook hook;
    CAutoCriticalSection lock(&hook, kParam);
    hook.lock = &lock;
    // The count runs 0, 1, 1, 1, 0, 0 over the six calls. The outer plain entry still owns the
    // section after the counted leave, so the hook follows the count and not the ownership.
    lock.Enter();
    lock.EnterCounted(true); // recursive: the holder may enter again
    EXPECT_EQ(lock.LockCount(), 1);
    lock.Enter();
    EXPECT_EQ(lock.LockCount(), 1);
    lock.Leave();
    lock.LeaveCounted(true);
    EXPECT_EQ(lock.LockCount(), 0);
    lock.Leave();
    EXPECT_EQ(hook.calls.size(), 2u);
}

TEST(Lock, ScopedLocksNestOnOneThread)
{
    RecordingHook hook;
    CAutoCriticalSection lock(&hook, kParam);
    hook.lock = &lock;
    {
        CScopedLock outer(&lock);
        EXPECT_EQ(lock.LockCount(), 1);
        {
            CScopedLock inner(&lock);
            EXPECT_EQ(lock.LockCount(), 2);
        }
        EXPECT_EQ(lock.LockCount(), 1);
        EXPECT_EQ(hook.calls.size(), 1u);
    }
    EXPECT_EQ(lock.LockCount(), 0);
    ASSERT_EQ(hook.calls.size(), 2u);
    EXPECT_EQ(hook.calls[1].what, "last");
}

TEST(Lock, SecondThreadWaitsForTheHoldersOutermostLeave)
{
    RecordingHook hook;
    CAutoCriticalSection lock(&hook, kParam);
    hook.lock = &lock;
    std::atomic<bool> entered{false};
    // Declared outside the scope so that the join comes after the outer leave; joining while the
    // lock is held would deadlock.
    std::thread second;
    {
        CScopedLock outer(&lock);
        {
            CScopedLock inner(&lock);
            second = std::thread([&] {
                // Set before the scoped lock, whose constructor already triggers the first hook
                // call.
                RecordingHook::Tag() = 2;
                CScopedLock l(&lock);
                entered = true;
            });
            // Gives the second thread time to reach the lock. A slow start can only make the check
            // below prove less; it cannot make it fail.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(entered);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered) << "entered while the holder still had an outer entry";
    }
    second.join();
    EXPECT_TRUE(entered);
    ASSERT_EQ(hook.calls.size(), 4u);
    // The main thread's last call comes before the second thread's first, which shows the handover
    // happened after the outermost leave.
    const int tags[] = {0, 0, 2, 2};
    const char *whats[] = {"first", "last", "first", "last"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(hook.calls[i].tag, tags[i]) << i;
        EXPECT_EQ(hook.calls[i].what, whats[i]) << i;
    }
}

TEST(Lock, ExceptionThrownInScopeLeavesTheLockFree)
{
    RecordingHook hook;
    CAutoCriticalSection lock(&hook, kParam);
    hook.lock = &lock;
    try {
        CScopedLock outer(&lock);
        CScopedLock inner(&lock);
        throw std::runtime_error("inside the guarded code");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(lock.LockCount(), 0);
    EXPECT_EQ(hook.calls.size(), 2u);

    // Another thread can take it now; a lock left held would keep it out.
    auto other = std::async(std::launch::async, [&] {
        // This needs a thread of its own: the lock is recursive, so the test's thread would get in
        // even if an entry had been left behind.
        CScopedLock l(&lock);
        return lock.LockCount();
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the lock stayed held after the exception";
    EXPECT_EQ(other.get(), 1);
}

} // namespace
