// SPDX-License-Identifier: Apache-2.0
// The timer thread of KivAPI.dll against a unit that never answers: a status
// request every poll interval, the request again after the resend interval of
// silence (stream/Policy.h); Close
// wakes a waiting thread and stops both, and the next Open takes the
// operation up again.
#include "stream/Policy.h"
#include "suite/WineTest.h"

#include <atomic>

namespace winetest
{
namespace
{

using TimerTest = WineTest;

const char kPoll[] = "\nSent Status request to 127.0.0.11\n";

// The resend of a request at an unchanged LBA is traced as the single letter
// "s" between two lines.
size_t ResendAt(const std::string &t)
{
    const size_t p = t.find("\ns\n");
    if (p != std::string::npos) {
        return p;
    }
    return t.size() >= 2 && t.compare(t.size() - 2, 2, "\ns") == 0 ? t.size() - 2
                                                                   : std::string::npos;
}

TEST_F(TimerTest, SilentUnitIsPolledAndAskedAgainAndCloseWakesAWaiter)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekMute));
    WaitForStatusChange(0);
    ASSERT_EQ(AccessData(1, 0, 900, 16, 0, 0, 512, nullptr), 0);
    const int64_t end = NowMs() + policy::kResendMs + 3000;
    while (ResendAt(Trace().Text()) == std::string::npos && NowMs() < end) {
        SleepMs(20);
    }
    const std::string t = Trace().Text();
    const size_t resend = ResendAt(t);
    ASSERT_NE(resend, std::string::npos) << "no resend within the wait";
    // Three status requests, a poll interval apart, came before the resend.
    int polls = 0;
    for (size_t p = t.find(kPoll); p != std::string::npos && p < resend; p = t.find(kPoll, p + 1)) {
        ++polls;
    }
    EXPECT_GE(polls, policy::kResendMs / policy::kStatusPollMs);
    EXPECT_LE(polls, policy::kResendMs / policy::kStatusPollMs + 1);
    EXPECT_EQ(GetStatus(), KIV_STATUS_IN_PROGRESS);

    std::atomic<int32_t> got{-1};
    std::thread waiter([&] { got = WaitForStatusChange(60000); });
    SleepMs(300);
    const int64_t closing = NowMs();
    Close();
    waiter.join();
    EXPECT_LT(NowMs() - closing, 10000) << "Close did not wake the waiter";
    EXPECT_EQ(got.load(), KIV_STATUS_IN_PROGRESS) << "closing leaves the operation in progress";

    // Closed: no waiting, and nothing polls.
    const int64_t before = NowMs();
    EXPECT_EQ(WaitForStatusChange(60000), KIV_STATUS_IN_PROGRESS);
    EXPECT_LT(NowMs() - before, 10000);
    const int pollsAtClose = Trace().Count(kPoll);
    SleepMs(2500);
    EXPECT_EQ(Trace().Count(kPoll), pollsAtClose);

    // The next open's timer goes on with the operation until it is cancelled.
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    EXPECT_TRUE(Trace().WaitFor(kPoll, 5000, pollsAtClose + 1));
    EXPECT_EQ(CancelCurrentOperation(), 0);
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
}

} // namespace
} // namespace winetest
