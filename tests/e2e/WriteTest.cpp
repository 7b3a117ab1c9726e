// SPDX-License-Identifier: Apache-2.0
// Writes through the shared library to a simulated unit, checked on the
// unit's image: chunking, refusals, a failing chunk, duplicated
// acknowledgements with a lost chunk, and 64 MiB there and back.
#include "E2eFixture.h"

#include <random>

namespace
{

using e2e::Drained;
using e2e::E2eTest;

class WriteTest : public E2eTest
{
  protected:
    static std::vector<uint8_t> Random(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        std::mt19937 gen(seed);
        for (auto &b : v)
            b = static_cast<uint8_t>(gen());
        return v;
    }
    // The write requests the unit heard that carried data, in order.
    std::vector<kivsim::RequestRecord> Chunks()
    {
        std::vector<kivsim::RequestRecord> out;
        for (const auto &r : Logged(kiv::StrmPktCmd_AccessData))
            if (r.bAccess == StrmPktAccess_Write)
                out.push_back(r);
        return out;
    }
};

int32_t Write(int64_t lba, int64_t count, uint16_t unitSize, const void *data)
{
    return AccessData(StrmPktAccess_Write, 0, lba, count, 0, 0, unitSize, data);
}

struct ChunkCase {
    const char *name;
    uint16_t unitSize;
    int64_t lba;
    int64_t count;
    std::vector<int> lengths;
    std::vector<int64_t> lbas;
};

void PrintTo(const ChunkCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteChunkTest : public WriteTest, public ::testing::WithParamInterface<ChunkCase>
{
};

TEST_P(WriteChunkTest, ChunksReachTheImage)
{
    const ChunkCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    const auto src = Random(static_cast<size_t>(c.count * c.unitSize), 5);
    ASSERT_EQ(Write(c.lba, c.count, c.unitSize, src.data()), 0);
    ASSERT_EQ(RunToEnd(nullptr), 0);
    const auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), c.lengths.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].length, c.lengths[i]);
        EXPECT_EQ(chunks[i].qLba, c.lbas[i]);
        EXPECT_EQ(chunks[i].wFlags & kiv::kFlagRepeat, i == 0 ? 0 : kiv::kFlagRepeat);
    }
    EXPECT_EQ(Sim().ReadImage(0, c.lba, c.count, c.unitSize), src);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, WriteChunkTest,
    ::testing::Values(ChunkCase{"FiveUnits", 512, 100, 5, {1060, 1060, 548}, {100, 102, 104}},
                      ChunkCase{"Bytes2500", 1, 4000, 2500, {1036, 1036, 536}, {4000, 5000, 6000}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WriteTest, UnitSizeThatCannotBeCutSendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    const auto src = Random(4096 * 2, 1);
    EXPECT_EQ(Write(10, 2, 4096, src.data()), KIV_RESULT_CANNOT_CHUNK);
    EXPECT_EQ(GetStatus(), 0);
    // The next request is the first the unit hears.
    ASSERT_EQ(AccessData(1, 0, 0, 2, 0, 0, 512, nullptr), 0);
    ASSERT_EQ(RunToEnd(nullptr), 0);
    RemoveAllBlocks();
    const auto requests = Logged(kiv::StrmPktCmd_AccessData);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bAccess, 1);
}

TEST_F(WriteTest, WriteWithoutDataEndsWithTheUnitsAnswer)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    ASSERT_EQ(Write(10, 4, 512, nullptr), 0);
    EXPECT_EQ(RunToEnd(nullptr), Sim().Config(0).malformedResult);
    EXPECT_TRUE(Traced("\nERROR: No data with StrmPktAccess_Write command!\n"));
    const auto requests = Logged(kiv::StrmPktCmd_AccessData);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].length, 36);
}

// The failing chunk does not stop the write, and it is not hidden behind the
// success of the last chunk.
TEST_F(WriteTest, FailingMiddleChunkIsTheWritesResult)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.badRanges.push_back({102, 2, 9, 0xE0, 512});
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    const auto src = Random(512 * 6, 2);
    const auto before = Sim().ReadImage(0, 100, 6);
    ASSERT_EQ(Write(100, 6, 512, src.data()), 0);
    EXPECT_EQ(RunToEnd(nullptr), 9);
    const auto chunks = Chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].qLba, 104);
    auto expected = src;
    std::copy(before.begin() + 1024, before.begin() + 2048, expected.begin() + 1024);
    EXPECT_EQ(Sim().ReadImage(0, 100, 6), expected);
}

// The first acknowledgement comes twice and the second chunk is lost. A unit
// that has not yet shown what its answers carry cannot have the copy told
// from the second chunk's answer: the write goes on, but does not call
// itself a success, and names the chunk it could not prove, which is the
// lost one. Every other unit is on the unit.
TEST_F(WriteTest, DuplicatedAcknowledgementNamesTheChunkItCouldNotProve)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.faults.To(kivsim::Kind::Response).duplicate.at = {1};
    cfg.faults.From(kivsim::Kind::Data).drop.at = {2};
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    const auto src = Random(512 * 6, 3);
    const auto before = Sim().ReadImage(0, 200, 6);
    ASSERT_EQ(Write(200, 6, 512, src.data()), 0);
    EXPECT_EQ(RunToEnd(nullptr, 30000), KIV_RESULT_UNPROVED);
    EXPECT_TRUE(Traced("\nWrite not proven: LBA=202 Count=2\n"));
    EXPECT_FALSE(Traced("\nWrite not proven: LBA=200"));
    auto expected = src;
    std::copy(before.begin() + 1024, before.begin() + 2048, expected.begin() + 1024);
    EXPECT_EQ(Sim().ReadImage(0, 200, 6), expected);
}

// Once the unit has shown that it echoes its chunks, the same faults cost a
// resend of the lost chunk and nothing else.
TEST_F(WriteTest, DuplicatedAcknowledgementDoesNotSkipALostChunk)
{
    kivsim::UnitConfig cfg = kivsim::DefaultUnit(0);
    cfg.faults.To(kivsim::Kind::Response).duplicate.at = {4};
    cfg.faults.From(kivsim::Kind::Data).drop.at = {5};
    ASSERT_NO_FATAL_FAILURE(StartUnit(cfg));
    const auto first = Random(512 * 6, 4);
    ASSERT_EQ(Write(0, 6, 512, first.data()), 0);
    ASSERT_EQ(RunToEnd(nullptr, 30000), 0); // three answers: the unit echoes
    const auto src = Random(512 * 6, 3);
    ASSERT_EQ(Write(200, 6, 512, src.data()), 0);
    EXPECT_EQ(RunToEnd(nullptr, 30000), 0);
    EXPECT_TRUE(Traced("\nStale StrmPktCmd_AccessData Response ignored: LBA=200 Count=2\n"));
    EXPECT_EQ(Sim().ReadImage(0, 200, 6), src);
}

TEST_F(WriteTest, SixtyFourMebibytesThereAndBack)
{
    ASSERT_NO_FATAL_FAILURE(StartUnit());
    constexpr int64_t kUnits = 64 * 2048;
    constexpr int64_t kLba = 4096;
    const auto src = Random(static_cast<size_t>(kUnits * 512), 64);
    ASSERT_EQ(Write(kLba, kUnits, 512, src.data()), 0);
    ASSERT_EQ(RunToEnd(nullptr, 240000), 0);
    EXPECT_EQ(e2e::FirstDifference(Sim().ReadImage(0, kLba, kUnits), src), -1);

    ASSERT_EQ(AccessData(1, 0, kLba, kUnits, 0, 0, 512, nullptr), 0);
    Drained d;
    d.bytes.reserve(src.size());
    ASSERT_EQ(RunToEnd(&d, 120000), 0);
    EXPECT_TRUE(d.contiguous);
    EXPECT_EQ(e2e::FirstDifference(d.bytes, src), -1);
}

} // namespace
