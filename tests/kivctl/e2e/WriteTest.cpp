// SPDX-License-Identifier: Apache-2.0
// kivctl write: the file lands on the unit, --verify reads it back, and a
// chunk the unit refuses is reported even when later chunks succeed.
#include "KivctlFixture.h"

namespace kivctltest
{
namespace
{

struct WriteCase {
    const char *name;
    int unitSize;
    size_t bytes;
};

// Names the case in test output.
void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteVerifyTest : public KivctlTest, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(WriteVerifyTest, FileLandsOnTheUnitAndVerifies)
{
    const WriteCase c = GetParam();
    StartUnits({kivsim::DefaultUnit(0)});
    const std::vector<uint8_t> data = RandomBytes(c.bytes, 7);
    WriteFile("w.bin", data);
    const RunResult r = Kivctl({"write", "0", "--lba", "5000", "-i", "w.bin", "--verify",
                                "--unit-size", std::to_string(c.unitSize)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("verified"), std::string::npos) << r.out;
    EXPECT_EQ(Sim().ReadImage(0, 5000, static_cast<int64_t>(c.bytes) / c.unitSize, c.unitSize),
              data);
    // Nothing around the run was touched.
    EXPECT_EQ(Sim().ReadImage(0, 4999, 1, c.unitSize), [&] {
        std::vector<uint8_t> unit(static_cast<size_t>(c.unitSize));
        kivsim::FillPattern(4999, 1, c.unitSize, unit.data());
        return unit;
    }());
}

INSTANTIATE_TEST_SUITE_P(Files, WriteVerifyTest,
                         ::testing::Values(WriteCase{"OneUnit", 512, 512},
                                           // three pieces of the file, the last one short
                                           WriteCase{"SeveralPieces", 512, (5u << 19) + 3 * 512},
                                           WriteCase{"Bytes", 1, 2500}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KivctlTest, WriteReportsAChunkTheUnitRefusedInTheMiddleOfAPiece)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.badRanges = {{5100, 4, 7, 0xE0, 512}};
    StartUnits({u});
    WriteFile("w.bin", RandomBytes(size_t{300} * 512, 3));
    const RunResult r = Kivctl({"write", "0", "--lba", "5000", "-i", "w.bin"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(
        r.err.find("the unit reported its error code 7 at LBA 5100 writing LBAs 5000 to 5299"),
        std::string::npos)
        << r.err;
}

} // namespace
} // namespace kivctltest
