// SPDX-License-Identifier: Apache-2.0
// The summary map through the shared library: the array handed to the host,
// and a second answer that must not replace it.
#include "E2eFixture.h"

#include <cstring>

namespace
{

using e2e::E2eTest;

class SummaryMapTest : public E2eTest
{
};

int32_t RequestMap()
{
    return AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr);
}

TEST_F(SummaryMapTest, TwoEntriesAndTheTerminator)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.summary = {{1, 100}, {2, 50}};
    cfg.summaryTerminatorType = 0x7E;
    cfg.summaryResult = 0;
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(RequestMap(), 0);
    ASSERT_EQ(RunToEnd(nullptr), 0);
    const MapSumEl *map = GetMapSumElArray();
    ASSERT_NE(map, nullptr);
    const uint8_t expected[27] = {100, 0, 0, 0, 0, 0, 0, 0, 1, 50, 0, 0, 0,   0,
                                  0,   0, 0, 2, 0, 0, 0, 0, 0, 0,  0, 0, 0x7E};
    EXPECT_EQ(std::memcmp(map, expected, sizeof expected), 0);
    EXPECT_TRUE(Traced("\nStrmPktCmd_SummaryMap: 01/100; 02/50; \n"));
    EXPECT_FALSE(Trace().Contains("\nOperation is completed."));
}

TEST_F(SummaryMapTest, ANewMapAccessReleasesTheHeldMap)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_EQ(RequestMap(), 0);
    ASSERT_EQ(RunToEnd(nullptr), 0);
    ASSERT_NE(GetMapSumElArray(), nullptr);
    // A silent unit, so that no new map can arrive before the check.
    Sim().SetSilent(0, true);
    ASSERT_EQ(RequestMap(), 0);
    EXPECT_EQ(GetMapSumElArray(), nullptr);
    EXPECT_EQ(GetStatus(), KIV_STATUS_IN_PROGRESS);
    EXPECT_EQ(CancelCurrentOperation(), 0);
}

TEST_F(SummaryMapTest, ResultOfTheMapIsTheStatus)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.summaryResult = 19;
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(RequestMap(), 0);
    EXPECT_EQ(RunToEnd(nullptr), 19);
    EXPECT_NE(GetMapSumElArray(), nullptr);
}

// The unit answers twice (a duplicate on the wire): the second map is
// ignored, and the array the host already holds stays valid.
TEST_F(SummaryMapTest, SecondMapIsIgnored)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.faults.To(kivsim::Kind::Response).duplicate.at = {1};
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(RequestMap(), 0);
    ASSERT_EQ(RunToEnd(nullptr), 0);
    const MapSumEl *map = GetMapSumElArray();
    ASSERT_NE(map, nullptr);
    // A read after it: once it has ended, the duplicate that went before it
    // on the same path has been handled.
    ASSERT_EQ(AccessData(1, 0, 0, 2, 0, 0, 512, nullptr), 0);
    ASSERT_EQ(RunToEnd(nullptr), 0);
    RemoveAllBlocks();
    EXPECT_GE(Sim().Stats(0).duplicated, 1u);
    EXPECT_EQ(GetMapSumElArray(), map);
    EXPECT_EQ(+map[0].qValue, 100);
    // The trace reaches the capture through a pipe: once the read's last line
    // is there, so is everything traced before it.
    ASSERT_TRUE(Traced("\nOperation is completed. Error: 0\n"));
    EXPECT_EQ(Trace().Count("\nStrmPktCmd_SummaryMap: "), 1);
}

} // namespace
