// SPDX-License-Identifier: Apache-2.0
// The test command's budget: every unit model against every fault mix,
// several seeds each, one ctest case per pair; and every replay line kept in
// regressions.txt, run again each time.
#include "Matrix.h"
#include "Runner.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <tuple>

namespace
{

constexpr uint64_t kSeedsPerCase = 8;
constexpr uint64_t kTightSeedsPerCase = 3; // the same pair with a tight host

class SimMatrix : public ::testing::TestWithParam<std::tuple<const char *, const char *>>
{
};

TEST_P(SimMatrix, InvariantsHold)
{
    sim::Scenario scenario;
    ASSERT_TRUE(sim::UnitKind::Parse(std::get<0>(GetParam()), &scenario.unit));
    ASSERT_TRUE(sim::FaultMix::Parse(std::get<1>(GetParam()), &scenario.net));
    for (uint64_t seed = 1; seed <= kSeedsPerCase + kTightSeedsPerCase; ++seed) {
        scenario.seed = seed;
        scenario.tightQueue = seed > kSeedsPerCase;
        const sim::CaseResult r = sim::RunCase(scenario, sim::HostPlan{});
        for (const sim::Failure &f : r.failures)
            ADD_FAILURE() << sim::Report(scenario, f);
    }
}

std::string Label(const ::testing::TestParamInfo<SimMatrix::ParamType> &info)
{
    std::string s = std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
    for (char &c : s)
        if (c == ',')
            c = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Units, SimMatrix,
                         ::testing::Combine(::testing::ValuesIn(sim::kUnitModels),
                                            ::testing::ValuesIn(sim::kFaultMixes)),
                         Label);

// A seed replays bit for bit: every operation's outcome, and the trace.
TEST(SimReplay, SameSeedSameRun)
{
    sim::Scenario scenario;
    ASSERT_TRUE(sim::Scenario::Parse("seed=5 unit=next,queue,twice net=all", &scenario));
    sim::HostPlan plan;
    plan.keepTraces = true;
    const sim::CaseResult a = sim::RunCase(scenario, plan), b = sim::RunCase(scenario, plan);
    ASSERT_EQ(a.ops.size(), b.ops.size());
    EXPECT_EQ(a.events, b.events);
    for (size_t i = 0; i < a.ops.size(); ++i) {
        EXPECT_EQ(a.ops[i].Describe(), b.ops[i].Describe());
        EXPECT_EQ(a.ops[i].trace, b.ops[i].trace) << "op " << i;
    }
}

// Each kept line replays its case up to the operation that failed once.
TEST(SimRegressions, KeptCasesPass)
{
    std::ifstream in(KIV_SIM_REGRESSIONS);
    ASSERT_TRUE(in) << "cannot read " << KIV_SIM_REGRESSIONS;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        sim::Scenario scenario;
        ASSERT_TRUE(sim::Scenario::Parse(line, &scenario)) << line;
        sim::HostPlan plan;
        plan.lastOp = scenario.op;
        const sim::CaseResult r = sim::RunCase(scenario, plan);
        for (const sim::Failure &f : r.failures)
            ADD_FAILURE() << sim::Report(scenario, f);
    }
}

} // namespace
