// SPDX-License-Identifier: Apache-2.0
// Reads through the shared library from a simulated unit: blocks, exact
// bytes, a lost datagram, data after the end, errors and odd counts.
#include "E2eFixture.h"

#include <cstring>

namespace
{

using e2e::Drained;
using e2e::E2eTest;

// Each test starts the simulated unit, issues one read and drains the block queue while the read
// runs, then compares the collected bytes with the pattern for the same range. Faults, bad ranges
// and the pattern's size go into the unit's configuration, so they must be set before StartUnit
// takes it. StartUnit clears the unit's log, so the requests checked afterwards begin with the
// test's own read. Trace checks go through Traced where a line may arrive after the status has
// changed.
class ReadTest : public E2eTest
{
};

int32_t Read(int64_t lba, int64_t count, uint16_t unitSize = 512)
{
    return AccessData(1, 0, lba, count, 0, 0, unitSize, nullptr);
}

TEST_F(ReadTest, ThreeHundredUnitsArriveInThreeBlocks)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_EQ(Read(1000, 300), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    // A full block holds 128 units of 512 bytes, so 300 units split into 128 + 128 + 44, starting
    // at 1000, 1128 and 1256.
    const std::vector<std::pair<int64_t, int64_t>> blocks = {{1000, 128}, {1128, 128}, {1256, 44}};
    EXPECT_EQ(d.blocks, blocks);
    EXPECT_EQ(d.unitSize, 512u);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(1000, 300)), -1);
    EXPECT_TRUE(Traced("\nAll AccessData LBAs have been received.\n"));
    EXPECT_TRUE(Traced("SaveEnd; "));
    EXPECT_TRUE(Traced("\nOperation is completed. Error: 0\n"));
    EXPECT_EQ(Logged(kiv::StrmPktCmd_AccessData).size(), 1u);
}

TEST_F(ReadTest, LostDatagramIsAskedForAgainFromTheFirstMissingUnit)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.faults.To(kivsim::Kind::Data).drop.at = {2}; // units 2 and 3
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(Read(0, 8), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(0, 8)), -1);
    EXPECT_TRUE(d.contiguous);

    const auto requests = Logged(kiv::StrmPktCmd_AccessData);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].qLba, 0);
    EXPECT_EQ(requests[0].qCount, 8);
    EXPECT_EQ(requests[0].wFlags & kiv::kFlagRepeat, 0);
    // The repeat covers everything from the gap onwards, not just the two lost units: it starts at
    // 2 and asks for 8 - 2 = 6.
    EXPECT_EQ(requests[1].qLba, 2);
    EXPECT_EQ(requests[1].qCount, 6);
    EXPECT_EQ(requests[1].wFlags & kiv::kFlagRepeat, kiv::kFlagRepeat);
    // The datagram starting at unit 4 arrived while unit 2 was still expected.
    EXPECT_TRUE(Traced("R=4(exp:2); "));
}

// Every data datagram is lost and the unit's answer arrives alone: the read
// asks once more instead of ending with success and nothing read.
TEST_F(ReadTest, AnswerWithoutItsDataAsksOnceMore)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.faults.To(kivsim::Kind::Data).drop.at = {1, 2};
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(Read(0, 4), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    EXPECT_EQ(d.bytes.size(), 4u * 512);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(0, 4)), -1);

    const auto requests = Logged(kiv::StrmPktCmd_AccessData);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].qLba, 0);
    EXPECT_EQ(requests[1].qCount, 4);
    EXPECT_EQ(requests[1].wFlags & kiv::kFlagRepeat, kiv::kFlagRepeat);
}

TEST_F(ReadTest, DataAfterTheEndAreTracedAndNotStored)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_EQ(Read(0, 4), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    // Other trace lines contain full stops too, so the check below needs this baseline: each of
    // the two late datagrams must add one.
    const int dotsBefore = Trace().Count(".");

    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Data;
    // The read covered units 0 to 3, so 4 is the first unit past its end.
    rec.qLba = 4;
    rec.qCount = 2;
    rec.wUnitSize = 512;
    std::vector<uint8_t> dgram(kiv::kStrmDataOffset + 1024);
    dgram[0] = kiv::kSignature;
    kiv::StoreLe16(&dgram[1], static_cast<uint16_t>(dgram.size()));
    kiv::StoreLe16(&dgram[4], kiv::PktType_StrmDrv);
    std::memcpy(&dgram[kiv::kPktHdrSize], &rec, kiv::kStrmDrvPktSize);
    const auto units = Pattern(4, 2);
    std::copy(units.begin(), units.end(), dgram.begin() + kiv::kStrmDataOffset);
    // Sent from the unit's own address and port, to the host address the unit last saw.
    const kivsim::Endpoint unit{Sim().UnitAddress(0), kiv::KIV_PORT_UNIT};
    ASSERT_TRUE(Sim().SendRaw(unit, Host(), dgram));
    ASSERT_TRUE(Sim().SendRaw(unit, Host(), dgram));
    EXPECT_TRUE(Traced(".", dotsBefore + 2));
    EXPECT_EQ(GetNumberOfBlocks(), 0);
    EXPECT_EQ(GetStatus(), 0);
}

TEST_F(ReadTest, UnitErrorEndsTheRead)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    // Units 50 to 59 fail with result 7, inside the requested range 0 to 99.
    cfg.badRanges.push_back({50, 10, 7, 0xE0, 512});
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(Read(0, 100), 0);
    Drained d;
    EXPECT_EQ(RunToEnd(&d), 7);
    EXPECT_TRUE(Traced("AccessData Read ERROR: 7;\n"));
    EXPECT_TRUE(Traced("\nOperation is completed. Error: 7\n"));
}

// 4 counts as success for a read, and is also what the status shows once
// the read has ended.
TEST_F(ReadTest, ResultFourEndsTheReadWithFour)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.badRanges.push_back({0, 4, 4, 0, 512});
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(Read(0, 4), 0);
    // RunToEnd cannot be used here: it takes status 4 as still in progress and would loop until
    // its timeout. The trace line marks the end instead.
    ASSERT_TRUE(Trace().WaitFor("\nOperation is completed. Error: 4\n", 10000));
    EXPECT_EQ(GetStatus(), 4);
    Drained d;
    e2e::DrainBlocks(&d);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(0, 4)), -1);
}

// A negative count reads on until the unit ends (this unit: its last unit).
TEST_F(ReadTest, NegativeCountReadsUntilTheUnitEnds)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    // Reading from 100 to the last of 300 units gives the 200 units compared below.
    cfg.patternUnits = 300;
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    ASSERT_EQ(Read(100, -1), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(100, 200)), -1);
    EXPECT_TRUE(Traced("SaveEnd; "));
    EXPECT_FALSE(Trace().Contains("All AccessData"));
}

TEST_F(ReadTest, ZeroCountEndsWithoutData)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_EQ(Read(100, 0), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    EXPECT_TRUE(d.blocks.empty());
}

TEST_F(ReadTest, SixtyFourMebibytesArriveExactly)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    constexpr int64_t kUnits = 64 * 2048; // 64 MiB of 512-byte units
    constexpr int64_t kLba = 12345;
    ASSERT_EQ(Read(kLba, kUnits), 0);
    Drained d;
    d.bytes.reserve(static_cast<size_t>(kUnits * 512));
    ASSERT_EQ(RunToEnd(&d, 120000), 0);
    EXPECT_TRUE(d.contiguous);
    ASSERT_FALSE(d.blocks.empty());
    EXPECT_EQ(d.blocks.front().first, kLba);
    // 131072 units divide evenly by 128, giving 1024 blocks with no short one at the end.
    EXPECT_EQ(d.blocks.size(), static_cast<size_t>(kUnits / 128));
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(kLba, kUnits)), -1);
}

TEST_F(ReadTest, ByteUnitsArriveExactly)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_EQ(Read(777, 100000, 1), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d), 0);
    EXPECT_EQ(d.unitSize, 1u);
    // With one-byte units the first block holds 65536 units, the same number of bytes as 128 units
    // of 512.
    EXPECT_EQ(d.blocks.front(), std::make_pair(int64_t{777}, int64_t{65536}));
    EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(777, 100000, 1)), -1);
}

} // namespace
