// SPDX-License-Identifier: Apache-2.0
// The simulator's budget in the test command: every unit model under every
// fault mix, with the recovery timer off and on, a few seeds each; and every
// case kept in regressions.txt.
#include "Runner.h"
#include "SimCase.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// Runs the simulator as tests: a grid of all unit models, extras, fault mixes and recovery
// settings, then the kept regression lines, then one case twice to show that it replays. The grid
// is parameterized by Model, with the remaining settings looped inside the test body. A failure in
// the first two prints a command that replays the case.
struct Model {
    const char *name;
    sim::AckForm ack;
    sim::Serve serve;
};

// gtest finds this by argument lookup and prints the name instead of the raw bytes of the struct.
void PrintTo(const Model &m, std::ostream *os)
{
    *os << m.name;
}

class EngineSimTest : public ::testing::TestWithParam<Model>
{
};

// Each model runs 4 extras × 7 mixes × 2 recovery settings × 3 seeds = 168 cases, so one more seed
// adds 56 cases per model.
constexpr int kSeedsPerCase = 3;
constexpr int kOpsPerCase = 24;

TEST_P(EngineSimTest, InvariantsHoldUnderEveryFaultMix)
{
    const Model &m = GetParam();
    for (int extra = 0; extra < 4; ++extra)
        for (int mix = 0; mix < 7; ++mix)
            for (int recovery : {0, 2})
                for (int s = 0; s < kSeedsPerCase; ++s) {
                    sim::SimCase c;
                    c.ack = m.ack;
                    c.serve = m.serve;
                    // The loop bounds 4 and 7 are the numbers of Extra and Mix values; a value
                    // added to either enum is not tested until its bound grows.
                    c.extra = static_cast<sim::Extra>(extra);
                    c.mix = static_cast<sim::Mix>(mix);
                    c.recoveryMs = recovery;
                    c.ops = kOpsPerCase;
                    // With s 1, mix 2 and extra 3 the seed is 1 + 7919 + 62 + 9 = 7991. Recovery
                    // and the model are left out, so those variants start from the same seed.
                    c.seed = 1 + static_cast<uint64_t>(s) * 7919 + static_cast<uint64_t>(mix) * 31 +
                             static_cast<uint64_t>(extra) * 3;
                    const sim::Outcome o = sim::Run(c);
                    // EXPECT lets the rest of the grid run after a failure.
                    EXPECT_TRUE(o.ok)
                        << "sim_engine --replay '" << sim::Format(c) << "'\n  " << o.failure;
                }
}

INSTANTIATE_TEST_SUITE_P(
    Models, EngineSimTest,
    ::testing::Values(Model{"EchoRestart", sim::AckForm::Echo, sim::Serve::Restart},
                      Model{"EchoQueue", sim::AckForm::Echo, sim::Serve::Queue},
                      Model{"NextRestart", sim::AckForm::Next, sim::Serve::Restart},
                      Model{"NextQueue", sim::AckForm::Next, sim::Serve::Queue},
                      Model{"FirstRestart", sim::AckForm::First, sim::Serve::Restart},
                      Model{"FirstQueue", sim::AckForm::First, sim::Serve::Queue},
                      Model{"ZeroRestart", sim::AckForm::Zero, sim::Serve::Restart},
                      Model{"ZeroQueue", sim::AckForm::Zero, sim::Serve::Queue}),
    [](const auto &info) { return std::string(info.param.name); });

// Each line of regressions.txt is a case that once failed.
TEST(EngineSimRegressionTest, EveryKeptCaseHolds)
{
    std::ifstream in(KIV_SIM_REGRESSIONS);
    ASSERT_TRUE(in) << KIV_SIM_REGRESSIONS;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        sim::SimCase c;
        std::string error;
        // A line that does not parse ends the test at once, so a damaged file cannot pass with
        // cases skipped.
        ASSERT_TRUE(sim::Parse(line, &c, &error)) << line << ": " << error;
        const sim::Outcome o = sim::Run(c);
        EXPECT_TRUE(o.ok) << "sim_engine --replay '" << line << "'\n  " << o.failure;
        ++n;
    }
    // Guards against a file of only comments and blank lines, which would otherwise pass without
    // running a case.
    EXPECT_GT(n, 0);
}

// The same case twice is the same run, to the request.
TEST(EngineSimRegressionTest, ACaseReplaysExactly)
{
    // The mix with all faults draws on the generator the most widely, so a hidden source of chance
    // or real time is likely to show as a difference.
    sim::SimCase c;
    c.seed = 99;
    c.mix = sim::Mix::All;
    c.recoveryMs = 2;
    c.ops = 10;
    const sim::Outcome a = sim::Run(c);
    const sim::Outcome b = sim::Run(c);
    EXPECT_EQ(a.requests, b.requests);
    EXPECT_EQ(a.virtualUs, b.virtualUs);
    EXPECT_EQ(a.failure, b.failure);
}

} // namespace
