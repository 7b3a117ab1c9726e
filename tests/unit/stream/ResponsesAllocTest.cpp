// SPDX-License-Identifier: Apache-2.0
// What the handler does when memory runs out: the summary array or a new
// data block cannot be allocated. Allocations fail on the test's own thread
// only (tests/support/FailingAlloc.h).
#include "AccessTestFixture.h"
#include "stream/Policy.h"
#include "support/FailingAlloc.h"
#include "support/KivDataStrmTestSeam.h"

#include <algorithm>

namespace
{

thread_local size_t t_nFailExact = 0; // fail allocations of exactly this size
thread_local size_t t_nFailFrom = 0;  // fail allocations of this size and above

bool RefuseBySize(size_t n)
{
    return (t_nFailExact != 0 && n == t_nFailExact) || (t_nFailFrom != 0 && n >= t_nFailFrom);
}

using engtest::DataPkt;
using engtest::EngineTest;
using engtest::ResultPkt;

class ResponsesAllocTest : public EngineTest
{
  protected:
    ResponsesAllocTest() { kivtest::SetRefuseAlloc(&RefuseBySize); }
    ~ResponsesAllocTest() override
    {
        kivtest::SetRefuseAlloc(nullptr);
        t_nFailExact = 0;
        t_nFailFrom = 0;
    }
};

std::vector<std::pair<uint8_t, int64_t>> Entries(int n)
{
    std::vector<std::pair<uint8_t, int64_t>> v;
    for (int i = 0; i < n; ++i)
        v.emplace_back(static_cast<uint8_t>(i + 1), 1000 + i);
    return v;
}

// Without memory for the array the access stays in progress, so that the
// map a later resend brings is taken.
TEST_F(ResponsesAllocTest, SummaryArrayWithoutMemoryLeavesTheAccessRunning)
{
    ASSERT_EQ(strm.AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr), 0);
    const auto map = engtest::MapPkt(3, Entries(100));
    t_nFailExact = 101 * kiv::kMapSumElSize;
    Feed(map);
    t_nFailExact = 0;
    EXPECT_EQ(strm.GetMapSumElArray(), nullptr);
    EXPECT_EQ(strm.GetStatus(), 4);
    EXPECT_TRUE(trace.Contains("not kept"));

    Feed(map);
    ASSERT_NE(strm.GetMapSumElArray(), nullptr);
    EXPECT_EQ(+strm.GetMapSumElArray()[99].qValue, 1099);
    EXPECT_EQ(+strm.GetMapSumElArray()[100].qValue, 0);
    EXPECT_EQ(strm.GetStatus(), KIV_RESULT_CANCELLED);
}

// Units the queue cannot take do not advance the read: the timer's next
// turn asks for them again, once, and they arrive exactly once when memory
// is back.
TEST_F(ResponsesAllocTest, UnitsWithoutABlockAreAskedForAgain)
{
    ASSERT_EQ(Read(0, 132), 0);
    KivDataStrmTestSeam::PollDeadlineMs(strm).store(INT64_MAX); // no status request in these turns
    for (int64_t lba = 0; lba < 128; lba += 2)
        Feed(DataPkt(lba, 2)); // the first block is full, still open
    const auto next = DataPkt(128, 2);
    const auto after = DataPkt(130, 2);
    t_nFailFrom = sizeof(KivDataBlock);
    Feed(next);
    Feed(after);
    t_nFailFrom = 0;
    EXPECT_TRUE(trace.Contains("\nData at LBA 128 could not be stored; asked again\n"));
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qLba, 128);
    EXPECT_EQ(Sent().size(), 1u) << "asked from the receive thread";
    KivDataStrmTestSeam::StoreRetryAtUs(strm).store(1); // its time has come
    KivDataStrmTestSeam::TimerStep(strm);
    KivDataStrmTestSeam::TimerStep(strm);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u); // once
    EXPECT_EQ(+sent[1].Record().qLba, 128);
    EXPECT_EQ(+sent[1].Record().qCount, 4);

    Feed(next);
    Feed(after);
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {128, 4}), 132);
}

// While no block can be had, each time the unit's stream comes back the
// wait before the next request doubles, from one timer turn up to the
// status interval; data stored start it again from one turn.
TEST_F(ResponsesAllocTest, AskingAgainBacksOffWhileNoBlockCanBeOpened)
{
    ASSERT_EQ(Read(0, 132), 0);
    KivDataStrmTestSeam::PollDeadlineMs(strm).store(INT64_MAX);
    for (int64_t lba = 0; lba < 128; lba += 2)
        Feed(DataPkt(lba, 2));
    std::vector<int32_t> waits;
    t_nFailFrom = sizeof(KivDataBlock);
    for (int i = 0; i < 10; ++i) {
        Feed(DataPkt(128, 2)); // the unit's stream from the address asked for
        Feed(DataPkt(130, 2));
        waits.push_back(KivDataStrmTestSeam::StoreBackoffMs(strm));
        KivDataStrmTestSeam::TimerStep(strm); // before its time: nothing
        KivDataStrmTestSeam::StoreRetryAtUs(strm).store(1);
        KivDataStrmTestSeam::TimerStep(strm);
    }
    t_nFailFrom = 0;
    // From the first wait, doubling up to the most (10, 20, 40 ... 1280, 2000, 2000).
    std::vector<int32_t> expected{policy::kStoreRetryFirstMs};
    while (expected.size() < waits.size())
        expected.push_back(std::min(2 * expected.back(), policy::kStoreRetryMaxMs));
    EXPECT_EQ(expected.back(), policy::kStoreRetryMaxMs) << "the backoff reaches its most";
    EXPECT_EQ(waits, expected);
    EXPECT_EQ(Sent().size(), 11u) << "one request per timer turn that was due, none from data";
    EXPECT_EQ(strm.Counters().nReRequests.load(), 10u);

    Feed(DataPkt(128, 2));
    EXPECT_EQ(KivDataStrmTestSeam::StoreBackoffMs(strm), 0);
    EXPECT_EQ(KivDataStrmTestSeam::StoreRetryAtUs(strm).load(), 0);
    Feed(DataPkt(130, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(CheckBlocks(0, {128, 4}), 132);
}

// When no block can be opened behind them, a read's last units are in the
// queue all the same once the read has ended, and the next read's units
// start a block of their own instead of landing behind them.
TEST_F(ResponsesAllocTest, LastUnitsOfAReadAreVisibleWithoutANextBlock)
{
    ASSERT_EQ(Read(0, 8), 0);
    t_nFailFrom = sizeof(KivDataBlock);
    for (int64_t lba = 0; lba < 8; lba += 2)
        Feed(DataPkt(lba, 2));
    Feed(ResultPkt(0));
    t_nFailFrom = 0;
    EXPECT_TRUE(trace.Contains("SaveEnd; "));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(strm.GetNumberOfBlocks(), 1);

    ASSERT_EQ(Read(8, 2), 0);
    Feed(DataPkt(8, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {8, 2}), 10);
}

} // namespace
