// SPDX-License-Identifier: Apache-2.0
// kivctl and the library's recovery timer: kivctl turns it on for itself
// (--recovery-ms, else the user's KIVAPI_RECOVERY_MS, else its default), and
// its summary counts the recovery requests the library's trace shows.
#include "KivSettings.h"
#include "KivctlFixture.h"

#include <cstdlib>
#include <optional>
#include <regex>

namespace kivctltest
{
namespace
{

struct RecoveryCase {
    const char *name;
    std::vector<std::string> options;
    std::optional<std::string> variable; // KIVAPI_RECOVERY_MS in kivctl's environment
    const char *timerLine;               // what the library says at Open; "" for nothing
};

void PrintTo(const RecoveryCase &c, std::ostream *os)
{
    *os << c.name;
}

const RecoveryCase kCases[] = {
    {"Default", {}, std::nullopt, "Recovery timer on: 2 ms (KIVAPI_RECOVERY_MS)\n"},
    {"Given",
     {"--recovery-ms", "20"},
     std::nullopt,
     "Recovery timer on: 20 ms (KIVAPI_RECOVERY_MS)\n"},
    {"Off", {"--recovery-ms", "0"}, "20", ""},
    {"UsersVariable", {}, "7", "Recovery timer on: 7 ms (KIVAPI_RECOVERY_MS)\n"},
    {"GivenOverridesTheVariable",
     {"--recovery-ms", "3"},
     "7",
     "Recovery timer on: 3 ms (KIVAPI_RECOVERY_MS)\n"},
};

class RecoveryOptionTest : public KivctlTest, public ::testing::WithParamInterface<RecoveryCase>
{
  protected:
    void TearDown() override
    {
        unsetenv(kivsettings::kRecoveryVariable);
        KivctlTest::TearDown();
    }
};

int64_t Count(const std::string &text, const std::string &piece)
{
    int64_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// A read through a lossy link: the image is exact whatever the setting, and
// the summary's recovery requests are the ones the trace shows.
TEST_P(RecoveryOptionTest, SetsTheTimerAndCountsItsRequests)
{
    const RecoveryCase &c = GetParam();
    kivsim::UnitConfig unit = kivsim::DefaultUnit(0);
    unit.faults.seed = 3;
    unit.faults.To(kivsim::Kind::Data).drop.probability = 0.05;
    StartUnits({unit});
    if (c.variable)
        setenv(kivsettings::kRecoveryVariable, c.variable->c_str(), 1);
    std::vector<std::string> args = {"--trace", "trace.txt"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"read", "127.0.0.2", "--lba", "0", "--count", "16384", "-o", "img",
                             "--progress", "none"});
    // With the timer off, each re-request whose first datagram is lost too
    // waits for the next status poll (2 s); how many of those strike depends
    // on how the streams interleave, and the read took from 20 to over 60 s.
    // The bound is a safety net within the case's own (ctest's 300 s), not a
    // figure to meet.
    const RunResult r = Kivctl(args, 240000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile("img"), Bytes(Sim().ReadImage(0, 0, 16384)));

    const std::string trace = ReadFile("trace.txt");
    if (*c.timerLine == '\0') {
        EXPECT_EQ(Count(trace, "Recovery"), 0);
    } else {
        EXPECT_EQ(Count(trace, c.timerLine), 1) << trace.substr(0, 400);
    }
    // At 5 % loss the first datagram after some re-request is lost too
    // (about forty times in this read): the timer asks again then.
    const int64_t traced = Count(trace, "\nRecovery request: ");
    EXPECT_EQ(traced > 0, *c.timerLine != '\0') << traced;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("recovery requests ([0-9]+)\\)"))) << r.out;
    EXPECT_EQ(std::stoll(m[1]), traced) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Recovery, RecoveryOptionTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KivctlTest, RecoveryMsOutOfRangeIsAUsageError)
{
    for (const char *value : {"2001", "-1", "soon"}) {
        const RunResult r = Kivctl({"--recovery-ms", value, "list"});
        EXPECT_EQ(r.exitCode, 2) << value << ": " << r.err;
    }
}

} // namespace
} // namespace kivctltest
