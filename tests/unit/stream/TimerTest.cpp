// SPDX-License-Identifier: Apache-2.0
// Cancel, the status request, the status queries and one turn of the timer.
// The timer's deadlines are set directly, so no test waits for them.
#include "AccessTestFixture.h"
#include "platform/Clock.h"
#include "stream/Policy.h"
#include "support/KivDataStrmTestSeam.h"

#include <thread>

namespace
{

using engtest::DataPkt;
using engtest::EngineTest;
using engtest::ResultPkt;

class TimerTest : public EngineTest
{
};

std::vector<uint8_t> BareRequest(uint8_t bCmd)
{
    std::vector<uint8_t> v = {0x02, 0x24, 0x00, 0x00, 0x06, 0x00, 0x00, bCmd};
    v.resize(36, 0);
    return v;
}

TEST_F(TimerTest, CancelWithoutAnOperationStillEndsWithThree)
{
    CreateEvent();
    int32_t woken = -1;
    std::thread waiter([&] { woken = strm.WaitForStatusChange(10000); });
    EXPECT_EQ(strm.CancelCurrentOperation(), 0);
    waiter.join();
    EXPECT_EQ(woken, 3);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, BareRequest(kiv::StrmPktCmd_Cancel));
    EXPECT_EQ(sent[0].to.sin_addr, engtest::kUnitAddrNet);
    EXPECT_EQ(strm.GetStatus(), KIV_RESULT_CANCELLED);
    EXPECT_EQ(trace.Text(), "\nOperation is interrupted. Error: 3\n");
}

TEST_F(TimerTest, CancelDuringAReadEndsItAndKeepsTheBlocks)
{
    ASSERT_EQ(Read(0, 300), 0);
    for (int64_t lba = 0; lba < 130; lba += 2)
        Feed(DataPkt(lba, 2));
    ASSERT_EQ(strm.CancelCurrentOperation(), 0);
    EXPECT_EQ(strm.GetStatus(), KIV_RESULT_CANCELLED);
    trace.Clear();
    Feed(DataPkt(130, 2));
    kiv::StrmDrvPkt rec = engtest::Rec(kiv::StrmPktCmd_Cancel);
    rec.wResult = 0;
    Feed(engtest::Datagram(rec));
    EXPECT_EQ(trace.Text(), ".\nStrmPktCmd_Cancel Response Error: 0\n");
    // The full block, and the open one with the 2 units stored before the
    // cancel: a later read never completes it with units of its own.
    EXPECT_EQ(strm.GetNumberOfBlocks(), 2);
    EXPECT_EQ(strm.GetStatus(), KIV_RESULT_CANCELLED);
    ASSERT_EQ(Read(500, 4), 0);
    Feed(DataPkt(500, 2));
    Feed(DataPkt(502, 2));
    EXPECT_EQ(strm.GetNumberOfBlocks(), 3);
}

TEST_F(TimerTest, CancelThatCannotBeSentLeavesTheOperationRunning)
{
    ASSERT_EQ(Read(0, 8), 0);
    sendError = plat::kErrNetUnreach;
    trace.Clear();
    EXPECT_EQ(strm.CancelCurrentOperation(), plat::kErrNetUnreach);
    EXPECT_EQ(trace.Text(), "send() failed: error 10051\n");
    EXPECT_EQ(strm.GetStatus(), 4);
}

TEST_F(TimerTest, StatusRequestBytesAndTrace)
{
    EXPECT_EQ(KivDataStrmTestSeam::SendStatusRequest(strm), 0);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].bytes, BareRequest(kiv::StrmPktCmd_Status));
    EXPECT_EQ(trace.Text(), "\nSent Status request to 127.0.0.2\n");

    sendError = plat::kErrNoBufs;
    trace.Clear();
    EXPECT_EQ(KivDataStrmTestSeam::SendStatusRequest(strm), plat::kErrNoBufs);
    EXPECT_EQ(trace.Text(), "send() failed: error 10055\n");
}

TEST_F(TimerTest, WaitWithoutAnEventReturnsAtOnce)
{
    KivDataStrmTestSeam::Result(strm).store(9);
    EXPECT_EQ(strm.WaitForStatusChange(65535), 9);
}

// A completion nobody waited for releases the next wait once; a wait of 0
// uses it up.
TEST_F(TimerTest, WaitOfZeroTestsAndUsesUpTheSignal)
{
    CreateEvent();
    ASSERT_EQ(Read(0, 2), 0);
    EXPECT_EQ(strm.WaitForStatusChange(0), 4);
    Feed(DataPkt(0, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.WaitForStatusChange(0), 0);
    EXPECT_FALSE(plat::EventWait(KivDataStrmTestSeam::StatusEvent(strm).load(), 0));
}

// A waiter released by a completion sees its result, never 4: the result
// and the in-progress byte are in place before the event is signalled.
TEST_F(TimerTest, WaiterWokenByCompletionSeesTheResult)
{
    CreateEvent();
    for (uint16_t code : {0, 4, 21}) {
        ASSERT_EQ(Read(0, 2), 0);
        int32_t seen = -1;
        std::thread waiter([&] { seen = strm.WaitForStatusChange(10000); });
        Feed(DataPkt(0, 2));
        Feed(ResultPkt(code));
        waiter.join();
        EXPECT_EQ(seen, code);
        strm.RemoveAllBlocks();
    }
}

TEST_F(TimerTest, TurnWithoutAnOperationSendsNothing)
{
    KivDataStrmTestSeam::PollDeadlineMs(strm).store(0);
    KivDataStrmTestSeam::ResendDeadlineMs(strm).store(0);
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(TimerTest, TurnPollsAndResendsWhenTheirDeadlinesHavePassed)
{
    ASSERT_EQ(Read(40, 8), 0);
    ClearSent();

    // Both deadlines ahead: nothing.
    const int64_t now = plat::MonotonicMs();
    KivDataStrmTestSeam::PollDeadlineMs(strm).store(now + 100000);
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_TRUE(Sent().empty());

    // Poll deadline passed: one status request, the deadline a poll interval ahead.
    KivDataStrmTestSeam::PollDeadlineMs(strm).store(now - 1);
    KivDataStrmTestSeam::TimerStep(strm);
    KivDataStrmTestSeam::TimerStep(strm);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(+sent[0].Record().bCmd, kiv::StrmPktCmd_Status);
    EXPECT_GE(KivDataStrmTestSeam::PollDeadlineMs(strm).load(), now + policy::kStatusPollMs);
    EXPECT_LE(KivDataStrmTestSeam::PollDeadlineMs(strm).load(),
              plat::MonotonicMs() + policy::kStatusPollMs);

    // Resend deadline passed: the request again, with the repeat bit and
    // traced as a repeat; the deadline a resend interval ahead.
    trace.Clear();
    KivDataStrmTestSeam::ResendDeadlineMs(strm).store(now - 1);
    KivDataStrmTestSeam::TimerStep(strm);
    KivDataStrmTestSeam::TimerStep(strm);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    const kiv::StrmDrvPkt rec = sent[1].Record();
    EXPECT_EQ(+rec.bCmd, kiv::StrmPktCmd_AccessData);
    EXPECT_EQ(+rec.qLba, 40);
    EXPECT_EQ(+rec.qCount, 8);
    EXPECT_EQ(+rec.wFlags, kiv::kFlagRepeat);
    EXPECT_EQ(trace.Text(), "s");
    EXPECT_GE(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), now + policy::kResendMs);
    EXPECT_EQ(strm.Counters().nResends.load(), 1u);
}

// A send that fails has still moved its deadline: it is tried again at the
// next deadline, not at every turn.
TEST_F(TimerTest, FailedSendsAreNotRepeatedEveryTurn)
{
    ASSERT_EQ(Read(40, 8), 0);
    sendError = plat::kErrNetUnreach;
    const int64_t now = plat::MonotonicMs();
    KivDataStrmTestSeam::PollDeadlineMs(strm).store(now - 1);
    KivDataStrmTestSeam::ResendDeadlineMs(strm).store(now - 1);
    trace.Clear();
    for (int i = 0; i < 5; ++i)
        KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(trace.Count("send() failed: error 10051\n"), 2);
    EXPECT_GE(KivDataStrmTestSeam::PollDeadlineMs(strm).load(), now + policy::kStatusPollMs);
    EXPECT_GE(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), now + policy::kResendMs);
}

TEST_F(TimerTest, AccessRequestPutsTheResendDeadlineAhead)
{
    const int64_t before = plat::MonotonicMs();
    ASSERT_EQ(Read(0, 8), 0);
    EXPECT_GE(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), before + policy::kResendMs);
    EXPECT_LE(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(),
              plat::MonotonicMs() + policy::kResendMs);
}

} // namespace
