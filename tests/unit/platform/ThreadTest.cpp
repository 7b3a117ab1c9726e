// SPDX-License-Identifier: Apache-2.0
// Threads, the bounded close, and the recursive mutex under them.
#include "platform/Thread.h"

#include "platform/Mutex.h"

#include <atomic>
#include <gtest/gtest.h>

namespace
{

using namespace plat;

struct Work {
    std::atomic<int> runs{0};
    // Starts true so that WorkProc finishes at once; a test that needs a running thread clears it
    // before the start.
    std::atomic<bool> release{true};
    std::atomic<bool> done{false};
};

uint32_t WorkProc(void *arg)
{
    auto *w = static_cast<Work *>(arg);
    ++w->runs;
    // Gives up after 10000 rounds of at least 1 ms, so the thread ends even if it is never
    // released.
    for (int i = 0; i < 10000 && !w->release.load(); ++i) {
        SleepMs(1);
    }
    // The last access to the Work object, which lives on the test's stack: once this is seen, the
    // test may return.
    w->done = true;
    return 0;
}

// Polls for up to about 10 seconds and returns the flag's final state, so a timeout shows as
// false.
bool WaitFor(const std::atomic<bool> &flag)
{
    for (int i = 0; i < 2000 && !flag.load(); ++i) {
        SleepMs(5);
    }
    return flag.load();
}

TEST(ThreadTest, RunsTheProcWithItsArgument)
{
    Work w;
    uint32_t id1 = 0;
    uint32_t id2 = 0;
    const ThreadHandle t1 = ThreadStart(&WorkProc, &w, &id1);
    const ThreadHandle t2 = ThreadStart(&WorkProc, &w, &id2);
    ASSERT_NE(t1, kNoThread);
    ASSERT_NE(t2, kNoThread);
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id1, id2);
    ThreadClose(t1, 10000);
    ThreadClose(t2, 10000);
    EXPECT_EQ(w.runs.load(), 2);
}

TEST(ThreadTest, CloseOfARunningThreadReturnsAndLetsItGo)
{
    Work w;
    w.release = false;
    const ThreadHandle t = ThreadStart(&WorkProc, &w, nullptr);
    ASSERT_NE(t, kNoThread);
    // The proc is still held, so the close must give up after 20 ms and leave the thread running.
    ThreadClose(t, 20);
    EXPECT_FALSE(w.done.load());
    w.release = true;
    EXPECT_TRUE(WaitFor(w.done));
}

struct Shared {
    CriticalSection cs;
    std::atomic<bool> entered{false};
};

uint32_t EnterProc(void *arg)
{
    auto *s = static_cast<Shared *>(arg);
    CsEnter(&s->cs);
    s->entered = true;
    CsLeave(&s->cs);
    return 0;
}

TEST(MutexTest, IsRecursiveAndExcludesOtherThreads)
{
    Shared s;
    CsInit(&s.cs);
    CsEnter(&s.cs);
    CsEnter(&s.cs); // a second entry by the owner does not deadlock
    const ThreadHandle t = ThreadStart(&EnterProc, &s, nullptr);
    ASSERT_NE(t, kNoThread);
    CsLeave(&s.cs);
    SleepMs(50);
    EXPECT_FALSE(s.entered.load()); // still held once
    CsLeave(&s.cs);
    EXPECT_TRUE(WaitFor(s.entered));
    // `entered` is set before EnterProc leaves the section, so the thread has to be waited for
    // before the section is deleted.
    ThreadClose(t, 10000);
    CsDelete(&s.cs);
}

} // namespace
