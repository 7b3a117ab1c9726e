// SPDX-License-Identifier: Apache-2.0
// Fault decisions: ordinals hit exactly, limits hold, and a seed repeats a run.
#include "Faults.h"

#include <gtest/gtest.h>

namespace kivsim
{
namespace
{

// Checks the fault decisions without any network: a Faults configuration goes into a
// FaultInjector, and repeated Decide calls show which datagrams would be hit. Each call advances
// the injector's state, so the order and number of calls matter. DropsOf returns the hits as
// ordinals starting at 1, the numbering that the rules use.
std::vector<int64_t> DropsOf(FaultInjector &f, Dir dir, Kind kind, int n)
{
    std::vector<int64_t> hits;
    for (int i = 1; i <= n; ++i) {
        if (f.Decide(dir, kind).drop) {
            hits.push_back(i);
        }
    }
    return hits;
}

TEST(Faults, OrdinalsCountPerDirectionAndKind)
{
    Faults cfg;
    cfg.To(Kind::Data).drop.at = {2, 5};
    FaultInjector f(cfg, 0);
    // Other kinds and the other direction do not advance the data count.
    EXPECT_FALSE(f.Decide(Dir::ToHost, Kind::Response).drop);
    EXPECT_FALSE(f.Decide(Dir::FromHost, Kind::Data).drop);
    EXPECT_EQ(DropsOf(f, Dir::ToHost, Kind::Data, 10), (std::vector<int64_t>{2, 5}));
}

TEST(Faults, LimitStopsARule)
{
    Faults cfg;
    cfg.From(Kind::Status).drop.probability = 1.0;
    cfg.From(Kind::Status).drop.limit = 3;
    FaultInjector f(cfg, 0);
    // Probability 1.0 would drop all ten; the limit ends the rule after three hits.
    EXPECT_EQ(DropsOf(f, Dir::FromHost, Kind::Status, 10), (std::vector<int64_t>{1, 2, 3}));
}

TEST(Faults, SeedRepeatsARunAndSaltSeparatesUnits)
{
    Faults cfg;
    cfg.seed = 42;
    cfg.To(Kind::Data).drop.probability = 0.2;
    cfg.To(Kind::Data).duplicate.probability = 0.3;
    FaultInjector a(cfg, 0), b(cfg, 0), other(cfg, 1);
    const auto runA = DropsOf(a, Dir::ToHost, Kind::Data, 2000);
    EXPECT_EQ(runA, DropsOf(b, Dir::ToHost, Kind::Data, 2000));
    // The same seed with another salt must give a different sequence.
    EXPECT_NE(runA, DropsOf(other, Dir::ToHost, Kind::Data, 2000));
    // 2000 * 0.2 gives 400 expected drops; the standard deviation is about 18, so 80 is a wide
    // margin.
    EXPECT_NEAR(static_cast<double>(runA.size()), 400.0, 80.0);
    // After 2000 decisions, Reset must take the injector back to its starting state.
    a.Reset(cfg);
    EXPECT_EQ(runA, DropsOf(a, Dir::ToHost, Kind::Data, 2000));
}

TEST(Faults, InactiveRulesNeverHit)
{
    FaultInjector f(Faults{}, 0);
    for (int i = 0; i < 100; ++i) {
        const FaultHit h = f.Decide(Dir::ToHost, Kind::Data);
        ASSERT_FALSE(h.Lost() || h.duplicate || h.delay || h.reorder);
    }
}

} // namespace
} // namespace kivsim
