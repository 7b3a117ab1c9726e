// SPDX-License-Identifier: Apache-2.0
// A discovery request or its answer may be lost like any datagram: kivctl
// asks again while it waits, so one loss does not end in "no unit answered",
// and it asks a bounded number of times.
#include "KivctlFixture.h"
#include "Protocol.h"

namespace kivctltest
{
namespace
{

using kivsim::Kind;

struct LostCase {
    const char *name;
    std::vector<std::string> args;
    void (*faults)(kivsim::Faults &);
};

void PrintTo(const LostCase &c, std::ostream *os)
{
    *os << c.name;
}

void FirstAnswerLost(kivsim::Faults &f)
{
    f.To(Kind::Announcement).drop.at = {1};
}

void FirstRequestLost(kivsim::Faults &f)
{
    f.From(Kind::Announcement).drop.at = {1};
}

void TwoAnswersLost(kivsim::Faults &f)
{
    f.To(Kind::Announcement).drop.at = {1, 2};
}

const LostCase kCases[] = {
    {"MapByAddressFirstAnswerLost", {"map", "127.0.0.2", "--wait", "1500"}, FirstAnswerLost},
    {"MapByAddressFirstRequestLost", {"map", "127.0.0.2", "--wait", "1500"}, FirstRequestLost},
    {"MapByAddressTwoAnswersLost", {"map", "127.0.0.2", "--wait", "1500"}, TwoAnswersLost},
    {"MapByIndexFirstAnswerLost", {"map", "0", "--wait", "1500"}, FirstAnswerLost},
    {"ListFirstAnswerLost", {"list", "--wait", "1500"}, FirstAnswerLost},
    // A wait shorter than the usual pause between asks still has more than one.
    {"MapShortWaitFirstAnswerLost", {"map", "127.0.0.2", "--wait", "300"}, FirstAnswerLost},
    {"ListShortWaitFirstRequestLost", {"list", "--wait", "300"}, FirstRequestLost},
    {"WriteByAddressFirstRequestLost",
     {"write", "127.0.0.2", "--lba", "0", "-i", "w.bin", "--wait", "1500"},
     FirstRequestLost},
};

class LostDiscovery : public KivctlTest, public ::testing::WithParamInterface<LostCase>
{
};

TEST_P(LostDiscovery, TheUnitIsFoundAtALaterAsk)
{
    const LostCase &c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    c.faults(u.faults);
    StartUnits({u});
    WriteFile("w.bin", RandomBytes(512, 3));
    const RunResult r = Kivctl(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    size_t asks = 0;
    for (const kivsim::RequestRecord &rec : Sim().Requests(0)) {
        asks += rec.type == kiv::PktType_ServiceReq ? 1 : 0;
    }
    // At least the lost ask and the one answered; within the wait, a few.
    EXPECT_GE(asks, 2u);
    EXPECT_LE(asks, 8u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostDiscovery, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctltest
