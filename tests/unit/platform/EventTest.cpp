// SPDX-License-Identifier: Apache-2.0
// The automatic-reset event and its safety against close during a wait.
#include "platform/Event.h"

#include "platform/SlotHandle.h"
#include "platform/Thread.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace
{

using namespace plat;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// Limits how long a test waits for a helper thread before it reports a failure.
constexpr auto kBound = std::chrono::seconds(10);

class EventTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_NE(m_event, kNoEvent); }
    // Also runs after a test has closed m_event itself, so it relies on a second close of the same
    // handle doing nothing.
    void TearDown() override { EventClose(m_event); }
    EventHandle m_event = EventCreate();
};

TEST_F(EventTest, StartsUnsignalledAndTimesOut)
{
    EXPECT_FALSE(EventWait(m_event, 0));
    EXPECT_FALSE(EventWait(m_event, 30));
}

TEST_F(EventTest, SignalBeforeWaitIsKeptAndConsumedOnce)
{
    EventSignal(m_event);
    EventSignal(m_event); // signals do not count up
    EXPECT_TRUE(EventWait(m_event, 0));
    EXPECT_FALSE(EventWait(m_event, 0));
}

TEST_F(EventTest, OneSignalReleasesOneWaiter)
{
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (EventWait(m_event, 10000)) {
            ++released;
        }
    };
    auto a = std::async(std::launch::async, waiter);
    auto b = std::async(std::launch::async, waiter);
    SleepMs(50);
    EventSignal(m_event);
    // Polls for up to 5 seconds. The further 50 ms after the first release give a wrongly released
    // second waiter time to show up in the count.
    for (int i = 0; i < 1000 && released.load() == 0; ++i) {
        SleepMs(5);
    }
    ASSERT_EQ(released.load(), 1);
    SleepMs(50);
    EXPECT_EQ(released.load(), 1);
    EventSignal(m_event);
    ASSERT_EQ(a.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(released.load(), 2);
    EXPECT_FALSE(EventWait(m_event, 0));
}

TEST_F(EventTest, CloseWakesAWaiter)
{
    // The handle is copied into the lambda, so the waiter does not read the fixture's member from
    // another thread.
    auto waiter = std::async(std::launch::async, [e = m_event] { return EventWait(e, kInfinite); });
    SleepMs(50);
    EventClose(m_event);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
}

TEST_F(EventTest, StaleHandleIsANoOp)
{
    const EventHandle stale = m_event;
    EventClose(stale);
    // Cycle the table until the stale handle's slot holds a new event.
    uint32_t staleIndex = 0;
    uint32_t gen = 0;
    ASSERT_TRUE(slot::SplitHandle(stale, slot::kMaxSlots, &staleIndex, &gen));
    m_event = kNoEvent;
    // One round more than there are slots is allowed. Events in other slots are closed at once, so
    // the table does not fill up during the search.
    for (uint32_t n = 0; n <= slot::kMaxSlots && m_event == kNoEvent; ++n) {
        const EventHandle e = EventCreate();
        uint32_t index = 0;
        ASSERT_TRUE(slot::SplitHandle(e, slot::kMaxSlots, &index, &gen));
        if (index == staleIndex) {
            m_event = e;
        } else {
            EventClose(e);
        }
    }
    ASSERT_NE(m_event, kNoEvent);

    // The order matters: the stale signal must leave the new event unsignalled, and the stale wait
    // and close must then neither consume its signal nor destroy it. The last wait on m_event
    // proves both.
    EventSignal(stale);
    EXPECT_FALSE(EventWait(m_event, 0));
    EventSignal(m_event);
    EXPECT_FALSE(EventWait(stale, 0));
    EventClose(stale);
    EXPECT_TRUE(EventWait(m_event, 0));
    EventSignal(kNoEvent);
    EXPECT_FALSE(EventWait(kNoEvent, 0));
    EventClose(kNoEvent);
}

} // namespace
