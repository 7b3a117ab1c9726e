// SPDX-License-Identifier: Apache-2.0
// A unit that never ends a read: it streams on past the units asked for and
// sends no result. kivctl's read must still end, on its stall timeout once
// nothing more is stored, with exactly the units asked for in the image. It
// ends as stalled: the unit never said how the read went.
#include "KivctlFixture.h"

namespace kivctltest
{
namespace
{

struct EndlessCase {
    const char *name;
    int unitSize;
    int64_t count; // the datagram that ends it may carry more: it is not in the image
};

void PrintTo(const EndlessCase &c, std::ostream *os)
{
    *os << c.name;
}

class EndlessUnitTest : public KivctlTest, public ::testing::WithParamInterface<EndlessCase>
{
};

TEST_P(EndlessUnitTest, ReadEndsWithTheUnitsAskedFor)
{
    const EndlessCase c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.streamPastEnd = true;
    u.patternUnits = int64_t{1} << 40;
    u.unitSize1Bytes = int64_t{1} << 40;
    u.rateBytesPerSec = 20 * 1000 * 1000;
    StartUnits({u});
    const RunResult r = Kivctl({"--trace", "trace.log", "read", "0", "--lba", "0", "--count",
                                std::to_string(c.count), "--unit-size", std::to_string(c.unitSize),
                                "-o", "img", "--stall-timeout", "1"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("no data or status change for 1 s: cancelled the read at LBA " +
                         std::to_string(c.count)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile("img"), Bytes(Sim().ReadImage(0, 0, c.count, c.unitSize)));
    EXPECT_EQ(MapRuns("img.map"),
              (std::vector<MapRun>{{0, static_cast<uint64_t>(c.count * c.unitSize), '+'}}));
    // The unit went on; the library said so once, in plain words.
    const std::string trace = ReadFile("trace.log");
    size_t n = 0;
    for (size_t p = trace.find("Data past the end of the read dropped"); p != std::string::npos;
         p = trace.find("Data past the end of the read dropped", p + 1))
        ++n;
    EXPECT_EQ(n, 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Hostile, EndlessUnitTest,
                         ::testing::Values(EndlessCase{"Blocks", 512, 1000},
                                           EndlessCase{"OneBlockOfATwoBlockDatagram", 512, 1},
                                           EndlessCase{"Bytes", 1, 1000}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctltest
