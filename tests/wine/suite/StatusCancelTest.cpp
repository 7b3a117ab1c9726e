// SPDX-License-Identifier: Apache-2.0
// Status, wait and cancel through KivAPI.dll, against a unit that streams at
// 2 MB/s so that an operation lasts long enough to be waited for or cut.
#include "suite/WineTest.h"
#include "support/Pattern.h"

#include <atomic>

namespace winetest
{
namespace
{

using StatusCancelTest = WineTest;

TEST_F(StatusCancelTest, WaitReturnsWhenTheReadEnds)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekSlow));
    WaitForStatusChange(0); // a signal left from an earlier operation
    ASSERT_EQ(AccessData(1, 0, 5000, 2048, 0, 0, 512, nullptr), 0); // about half a second
    EXPECT_EQ(GetStatus(), KIV_STATUS_IN_PROGRESS);
    EXPECT_EQ(WaitForStatusChange(0), KIV_STATUS_IN_PROGRESS);

    const int64_t start = NowMs();
    const int32_t status = WaitForStatusChange(60000);
    EXPECT_EQ(status, 0);
    EXPECT_LT(NowMs() - start, 30000) << "the end of the read did not wake the wait";
    EXPECT_EQ(WaitForStatusChange(0), 0);
    Drained d;
    DrainBlocks(&d);
    EXPECT_EQ(d.bytes, Pattern512(5000, 2048));
}

TEST_F(StatusCancelTest, CancelEndsTheReadAtOnceAndKeepsCompleteBlocks)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekSlow));
    ASSERT_EQ(AccessData(1, 0, 0, 1 << 20, 0, 0, 512, nullptr), 0); // minutes at 2 MB/s
    const int64_t end = NowMs() + 10000;
    while (GetNumberOfBlocks() < 2 && NowMs() < end) {
        SleepMs(5);
    }
    ASSERT_GE(GetNumberOfBlocks(), 2);

    EXPECT_EQ(CancelCurrentOperation(), 0);
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
    EXPECT_TRUE(Traced("\nOperation is interrupted. Error: 3\n"));
    EXPECT_TRUE(Traced("\nStrmPktCmd_Cancel Response Error: 0\n"));
    const int32_t kept = GetNumberOfBlocks();
    SleepMs(200);
    EXPECT_EQ(GetNumberOfBlocks(), kept) << "data stored after the cancel";
    Drained d;
    DrainBlocks(&d);
    EXPECT_EQ(d.firstLba, 0);
    EXPECT_EQ(d.bytes, Pattern512(0, d.nextLba));
}

TEST_F(StatusCancelTest, CancelWithoutOperationWakesAWaiter)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekSlow));
    WaitForStatusChange(0);
    std::atomic<int32_t> got{-1};
    std::atomic<int64_t> woke{0};
    std::thread waiter([&] {
        got = WaitForStatusChange(60000);
        woke = NowMs();
    });
    SleepMs(200);
    const int64_t cancelled = NowMs();
    EXPECT_EQ(CancelCurrentOperation(), 0);
    waiter.join();
    EXPECT_EQ(got.load(), 3);
    EXPECT_LT(woke.load() - cancelled, 10000);
}

} // namespace
} // namespace winetest
