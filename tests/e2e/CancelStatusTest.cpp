// SPDX-License-Identifier: Apache-2.0
// Cancel, the status queries and the timer through the shared library: the
// unit's status answers, a silent unit, cancels with and without an
// operation, and the queries while the stream is closed.
#include "E2eFixture.h"
#include "stream/Policy.h"

#include <future>

namespace
{

using e2e::Drained;
using e2e::E2eTest;

class CancelStatusTest : public E2eTest
{
};

int32_t Read(int64_t lba, int64_t count)
{
    return AccessData(1, 0, lba, count, 0, 0, 512, nullptr);
}

// The read request is lost; the status request that follows brings an
// answer of 1 (send again at once), 3 (send again after a pause) or 2 (wait).
struct StatusCase {
    const char *name;
    int status;
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class StatusAnswerTest : public CancelStatusTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(StatusAnswerTest, LostRequestAndTheUnitsStatus)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.faults.From(kivsim::Kind::Response).drop.at = {1};
    cfg.statusOverride = GetParam().status;
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(Read(0, 8), 0);

    if (GetParam().status == 2) {
        // Nothing is sent again: the next thing the unit hears is the next
        // status request, about a poll interval after the first.
        const int64_t end = e2e::NowMs() + 3 * policy::kStatusPollMs;
        while (Logged().size() < 3 && e2e::NowMs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto log = Logged();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[1].bCmd, kiv::StrmPktCmd_Status);
        EXPECT_EQ(log[2].bCmd, kiv::StrmPktCmd_Status);
        EXPECT_GE(log[2].timeMs - log[1].timeMs, policy::kStatusPollMs - 100);
        EXPECT_EQ(CancelCurrentOperation(), 0);
        return;
    }
    Drained d;
    ASSERT_EQ(RunToEnd(&d, 10000), 0);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(0, 8)), -1);
    const auto log = Logged();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].bCmd, kiv::StrmPktCmd_AccessData);
    EXPECT_TRUE(log[0].dropped);
    EXPECT_EQ(log[1].bCmd, kiv::StrmPktCmd_Status);
    EXPECT_EQ(log[2].bCmd, kiv::StrmPktCmd_AccessData);
    EXPECT_EQ(log[2].wFlags & kiv::kFlagRepeat, kiv::kFlagRepeat);
    if (GetParam().status == 3) {
        EXPECT_GE(log[2].timeMs - log[1].timeMs, 290);
    }
    EXPECT_TRUE(Traced("\nStrmPktCmd_Status: " + std::to_string(GetParam().status) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(E2e, StatusAnswerTest,
                         ::testing::Values(StatusCase{"Idle", 1}, StatusCase{"Working", 2},
                                           StatusCase{"Busy", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// A unit that answers nothing gets a status request about every poll interval
// and the request again about a resend interval after the last one.
TEST_F(CancelStatusTest, SilentUnitIsPolledAndAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    Sim().SetSilent(0, true);
    const int64_t start = e2e::NowMs();
    ASSERT_EQ(Read(40, 8), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(policy::kResendMs + 600));
    EXPECT_EQ(GetStatus(), 4);
    ASSERT_EQ(CancelCurrentOperation(), 0);
    const int64_t elapsed = e2e::NowMs() - start;

    std::vector<kivsim::RequestRecord> polls, requests;
    for (const auto &r : Logged()) {
        if (r.bCmd == kiv::StrmPktCmd_Status)
            polls.push_back(r);
        if (r.bCmd == kiv::StrmPktCmd_AccessData)
            requests.push_back(r);
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1].timeMs - requests[0].timeMs, policy::kResendMs - 10);
    EXPECT_EQ(requests[1].qLba, 40);
    EXPECT_EQ(requests[1].wFlags & kiv::kFlagRepeat, kiv::kFlagRepeat);
    EXPECT_EQ(Trace().Count("\nS=40; "), 1); // the resend is traced as a repeat
    // The first poll may come at once; then one every poll interval.
    ASSERT_GE(polls.size(), 3u);
    EXPECT_LE(static_cast<int64_t>(polls.size()), elapsed / policy::kStatusPollMs + 1);
    for (size_t i = 1; i < polls.size(); ++i)
        EXPECT_GE(polls[i].timeMs - polls[i - 1].timeMs, policy::kStatusPollMs - 10);
    EXPECT_TRUE(Traced("\nSent Status request to 127.0.0.2\n"));
}

TEST_F(CancelStatusTest, CancelDuringAReadEndsItAndWakesTheWaiter)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.rateBytesPerSec = 2000000; // about 4 s for the whole read
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(Read(0, 16000), 0);
    auto waiter = std::async(std::launch::async, [] {
        int32_t s = KIV_STATUS_IN_PROGRESS;
        for (int i = 0; i < 100 && s == KIV_STATUS_IN_PROGRESS; ++i)
            s = WaitForStatusChange(100);
        return s;
    });
    // Let some blocks complete first.
    const int64_t end = e2e::NowMs() + 5000;
    while (GetNumberOfBlocks() < 2 && e2e::NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(GetNumberOfBlocks(), 2);
    ASSERT_EQ(CancelCurrentOperation(), 0);
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
    EXPECT_EQ(waiter.get(), 3);
    EXPECT_TRUE(Traced("\nOperation is interrupted. Error: 3\n"));
    EXPECT_TRUE(Traced("\nStrmPktCmd_Cancel Response Error: 0\n"));
    EXPECT_EQ(Logged(kiv::StrmPktCmd_Cancel).size(), 1u);

    // Complete blocks stay, with the data of the read.
    Drained d;
    e2e::DrainBlocks(&d);
    ASSERT_GE(d.blocks.size(), 2u);
    EXPECT_EQ(d.blocks[0].first, 0);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(0, static_cast<int64_t>(d.bytes.size() / 512))),
              -1);
}

TEST_F(CancelStatusTest, CancelWithoutAnOperationStillSendsAndSignals)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    auto waiter = std::async(std::launch::async, [] { return WaitForStatusChange(10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CancelCurrentOperation(), 0);
    EXPECT_EQ(waiter.get(), 3);
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
    ASSERT_TRUE(Traced("\nStrmPktCmd_Cancel Response Error: 0\n"));
    EXPECT_EQ(Logged(kiv::StrmPktCmd_Cancel).size(), 1u);
}

TEST_F(CancelStatusTest, WaitOfZeroReturnsTheStatusAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_EQ(Read(0, 2), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    EXPECT_EQ(WaitForStatusChange(0), 0);
    EXPECT_EQ(WaitForStatusChange(0), 0);
}

// With the stream closed there is no socket and no event: a cancel fails
// as its send does, and a wait returns at once.
TEST(ClosedStreamTest, CancelAndWaitWithoutAnOpenStream)
{
    ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
    const int32_t before = GetStatus();
    auto trace = std::make_unique<e2e::StdoutCapture>();
    const int32_t r = CancelCurrentOperation();
    trace->Stop();
    EXPECT_NE(r, 0);
    EXPECT_EQ(GetStatus(), before);
    EXPECT_EQ(trace->Text(), "send() failed: error " + std::to_string(r) + "\n");

    auto wait = std::async(std::launch::async, [] { return WaitForStatusChange(65535); });
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "waited although the stream is closed";
    EXPECT_EQ(wait.get(), before);
}

TEST_F(CancelStatusTest, WaitAfterCloseReturnsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    Close();
    auto wait = std::async(std::launch::async, [] { return WaitForStatusChange(65535); });
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace
