// SPDX-License-Identifier: Apache-2.0
// The units' states: runs split and merge as statuses change.
#include "RangeMap.h"

#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

// Spells the map out as one status character per unit, read through At(). The parameterised cases
// compare this string for content and check Runs() apart from it, because two neighbouring runs of
// the same status would give a correct picture and still be an unmerged map.
std::string Picture(const RangeMap &m)
{
    std::string s;
    for (int64_t i = 0; i < m.Size(); ++i) {
        s += m.At(i);
    }
    return s;
}

struct SetCase {
    const char *name;
    std::vector<std::tuple<int64_t, int64_t, char>> sets;
    std::string picture;
    size_t runs;
};

// Names the case in test output.
void PrintTo(const SetCase &c, std::ostream *os)
{
    *os << c.name;
}

class RangeMapSet : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(RangeMapSet, RunsFollowTheStatuses)
{
    RangeMap m(10);
    for (const auto &[start, len, st] : GetParam().sets) {
        m.Set(start, len, st);
    }
    EXPECT_EQ(Picture(m), GetParam().picture);
    EXPECT_EQ(m.Runs().size(), GetParam().runs);
    // The runs must tile the map: one starts where the one before it ended, and the last ends at
    // 10.
    int64_t pos = 0;
    for (const RangeMap::Run &r : m.Runs()) {
        EXPECT_EQ(r.start, pos);
        pos += r.length;
    }
    EXPECT_EQ(pos, 10);
}

// A range reaching outside is cut to the map: start -5 with length 7 leaves units 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Sets, RangeMapSet,
    ::testing::Values(
        SetCase{"Middle", {{3, 2, '+'}}, "???++?????", 3},
        SetCase{"MergeBothSides", {{0, 3, '+'}, {5, 5, '+'}, {3, 2, '+'}}, "++++++++++", 1},
        SetCase{"SplitARun", {{0, 10, '+'}, {4, 1, '-'}}, "++++-+++++", 3},
        SetCase{"ClippedAtTheEnds",
                {{-5, 7, '+'}, {8, 100, '-'}},
                "++??????"
                "--",
                3},
        SetCase{"Overwrite", {{2, 6, '-'}, {1, 8, '+'}, {1, 8, '?'}}, "??????????", 1},
        SetCase{"Empty", {{4, 0, '+'}}, "??????????", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RangeMap, FindsAndCounts)
{
    RangeMap m(10, kFinished);
    m.Set(2, 3, kNotTried);
    m.Set(7, 1, kBad);
    EXPECT_EQ(m.FindFirst(0, kNotTried), 2);
    EXPECT_EQ(m.FindFirst(3, kNotTried), 3);
    // No match gives the map's size, not -1.
    EXPECT_EQ(m.FindFirst(5, kNotTried), 10);
    EXPECT_EQ(m.RunEnd(2), 5);
    // Start and length, not start and end: units 3 to 7 hold two finished ones, 5 and 6.
    EXPECT_EQ(m.CountIn(3, 5, kFinished), 2);
    EXPECT_EQ(m.Count(kBad), 1);
}

} // namespace
} // namespace kivctl
