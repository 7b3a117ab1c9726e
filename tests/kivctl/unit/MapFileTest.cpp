// SPDX-License-Identifier: Apache-2.0
// The map file: what kivctl writes it reads back, and a map that does not
// fit its header exactly is refused rather than resumed wrongly.
#include "MapFile.h"

#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

// Checks the map file in both directions: a header and a RangeMap are formatted to text and parsed
// back, and handwritten texts are parsed to see what is accepted and which message a refusal
// gives. Header supplies a valid header whose count and unit size vary, while the refusal tests
// join a good header to bad runs, or bad geometry to runs. Runs are stored as byte positions but
// held as units, so most cases turn on the unit size. Maps by ddrescue go through a parser of
// their own, chosen by whether the kivctl header is present.
MapHeader Header(int64_t count, int unitSize)
{
    MapHeader h;
    h.commandLine = "kivctl read 0 --lba 100 --count 10 -o img";
    h.startTime = "2026-12-22 10:00:00";
    h.unitLine = "127.0.0.2 KIVSIM / Simulated KIV unit";
    h.recordSha256 = std::string(64, 'a');
    h.lba = 100;
    h.count = count;
    h.unitSize = unitSize;
    return h;
}

std::vector<RangeMap::Run> RunsOf(const RangeMap &m)
{
    return m.Runs();
}

TEST(MapFile, WhatIsWrittenReadsBack)
{
    // The file holds bytes, so the same unit lands at different positions: unit 5 is at byte 2560
    // with 512-byte units and at byte 5 with single bytes. Both must come back as the same runs.
    for (int unitSize : {512, 1}) {
        RangeMap units(10);
        units.Set(0, 3, kFinished);
        // Leaves four runs in the map: units 0 to 2 finished, 3 and 4 not tried, 5 and 6 bad, 7 to
        // 9 not tried. The untouched units must survive the round trip too.
        units.Set(5, 2, kBad);
        const MapHeader h = Header(10, unitSize);
        const std::string text = FormatMapFile(h, units, 3, kNotTried);
        MapHeader back;
        RangeMap got;
        std::string error;
        ASSERT_TRUE(ParseMapFile(text, &back, &got, &error)) << error << "\n" << text;
        EXPECT_EQ(back.recordSha256, h.recordSha256);
        EXPECT_EQ(back.unitLine, h.unitLine);
        EXPECT_EQ(back.lba, 100);
        EXPECT_EQ(back.count, 10);
        EXPECT_EQ(back.unitSize, unitSize);
        EXPECT_EQ(RunsOf(got), RunsOf(units));
    }
}

TEST(MapFile, LinesAreInDdrescueFormat)
{
    RangeMap units(10);
    units.Set(0, 4, kFinished);
    // Positions count from the start of the map, not from LBA 100: four finished units of 512
    // bytes end at 0x800, which is also the current position, and the six left take 0xC00 bytes.
    const std::string text = FormatMapFile(Header(10, 512), units, 4, kNotTried);
    EXPECT_NE(
        text.find(
            "# current_pos  current_status  current_pass\n0x00000800     ?               1\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("#      pos        size  status\n0x00000000  0x00000800  +\n"
                        "0x00000800  0x00000C00  ?\n"),
              std::string::npos)
        << text;
}

// One refusal by ParseMapFile: the name becomes part of the test's name, and why is a piece of the
// message that must appear in the error, so the rest of the wording may change.
struct BadMap {
    const char *name;
    std::string body; // runs after the current_pos line, for 4 units of 512 bytes
    const char *why;
};

// Names the case in test output.
void PrintTo(const BadMap &c, std::ostream *os)
{
    *os << c.name;
}

class MapFileRefuses : public ::testing::TestWithParam<BadMap>
{
};

TEST_P(MapFileRefuses, ARunSetThatDoesNotFitItsHeader)
{
    // The header itself is valid, so a refusal can come only from the body. Four units of 512
    // bytes mean that the runs must cover exactly 0x0 to 0x800.
    const std::string head = "# kivctl unit: x record-sha256=" + std::string(64, 'b') +
                             "\n# kivctl geometry: lba=0 count=4 unit-size=512\n0x0 ? 1\n";
    MapHeader h;
    RangeMap units;
    std::string error;
    EXPECT_FALSE(ParseMapFile(head + GetParam().body, &h, &units, &error));
    EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
}

// Overlap ends at 0x800 just as a good map does, so checking the last end alone would let it
// through; each run has to start where the one before it ended. PartUnit also adds up to 0x800,
// but its first run is half a unit. Beyond reaches 0xA00, one unit too far.
INSTANTIATE_TEST_SUITE_P(
    Maps, MapFileRefuses,
    ::testing::Values(BadMap{"Short", "0x0 0x400 +\n", "do not cover"},
                      BadMap{"Hole", "0x0 0x200 +\n0x400 0x400 +\n", "do not cover"},
                      BadMap{"Overlap", "0x0 0x400 +\n0x200 0x600 +\n", "do not cover"},
                      BadMap{"Beyond", "0x0 0xA00 +\n", "do not cover"},
                      BadMap{"PartUnit", "0x0 0x100 +\n0x100 0x700 +\n", "whole units"},
                      BadMap{"UnknownStatus", "0x0 0x800 x\n", "pos size status"},
                      BadMap{"Negative", "0x0 -0x800 +\n", "pos size status"},
                      BadMap{"TooFewFields", "0x0 0x800\n", "pos size status"}),
    [](const auto &info) { return std::string(info.param.name); });

// Like BadMap, but the geometry varies as well, since here the header's own numbers can be what
// leaves the range.
struct HugeMap {
    const char *name;
    std::string geometry;
    std::string runs;
    const char *why;
};

// Names the case in test output.
void PrintTo(const HugeMap &c, std::ostream *os)
{
    *os << c.name;
}

class MapFileRefusesHuge : public ::testing::TestWithParam<HugeMap>
{
};

// Geometry and runs whose byte positions leave 64 bits: refused with a
// message, never computed past the range (the sanitizer builds of the
// map-file fuzz target check that too).
TEST_P(MapFileRefusesHuge, GeometryOrRunsBeyond64BitPositions)
{
    const HugeMap &c = GetParam();
    const std::string text = "# kivctl unit: x record-sha256=" + std::string(64, 'b') +
                             "\n# kivctl geometry: " + c.geometry + "\n0x0 ? 1\n" + c.runs;
    MapHeader h;
    RangeMap units;
    std::string error;
    EXPECT_FALSE(ParseMapFile(text, &h, &units, &error));
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
}

// The first count is 2^55, and times 512 it makes 2^64, which wraps to 0 in 64 bits. The unit size
// 4294967808 is 2^32 + 512 and would pass for 512 if cut to 32 bits. In RunPastTheEnd the geometry
// fits, ending at 2^63 - 512, and the first run stops 512 bytes short of that; adding the second
// run's size to its position would overflow a signed 64-bit number.
INSTANTIATE_TEST_SUITE_P(
    Maps, MapFileRefusesHuge,
    ::testing::Values(HugeMap{"CountTimesUnitSize", "lba=0 count=36028797018963968 unit-size=512",
                              "0x0 0x7FFFFFFFFFFFFE00 +\n0x7FFFFFFFFFFFFE00 0x7FFFFFFFFFFFFE00 +\n",
                              "too large for 64-bit positions"},
                      HugeMap{"LargestCountOfBytes", "lba=0 count=9223372036854775807 unit-size=2",
                              "0x0 0x2 +\n", "too large for 64-bit positions"},
                      HugeMap{"LastLbaBeyond", "lba=9223372036854775807 count=2 unit-size=1",
                              "0x0 0x2 +\n", "too large for 64-bit positions"},
                      HugeMap{"CountBeyond64Bits", "lba=0 count=9223372036854775808 unit-size=1",
                              "0x0 0x1 +\n", "header is damaged"},
                      HugeMap{"UnitSizeBeyond32Bits", "lba=0 count=1 unit-size=4294967808",
                              "0x0 0x200 +\n", "no usable geometry"},
                      HugeMap{"RunPastTheEnd", "lba=0 count=18014398509481983 unit-size=512",
                              "0x0 0x7FFFFFFFFFFFFC00 +\n0x7FFFFFFFFFFFFC00 0x7FFFFFFFFFFFFC00 +\n",
                              "do not cover"},
                      HugeMap{"RunOfTheLargestSize", "lba=0 count=4 unit-size=512",
                              "0x0 0x7FFFFFFFFFFFFE00 +\n", "do not cover"}),
    [](const auto &info) { return std::string(info.param.name); });

// The largest run that fits is still read.
TEST(MapFile, ReadsTheLargestGeometryThatFits)
{
    // The count is 2^54 - 1, and times 512 it gives 0x7FFFFFFFFFFFFE00, the last multiple of 512
    // that a signed 64-bit position can hold. One more unit would make 2^63.
    const std::string text = "# kivctl unit: x record-sha256=" + std::string(64, 'b') +
                             "\n# kivctl geometry: lba=0 count=18014398509481983 unit-size=512\n"
                             "0x0 ? 1\n0x0 0x7FFFFFFFFFFFFE00 +\n";
    MapHeader h;
    RangeMap units;
    std::string error;
    ASSERT_TRUE(ParseMapFile(text, &h, &units, &error)) << error;
    // Count gives units, not bytes, so the result equals the header's count.
    EXPECT_EQ(units.Count(kFinished), 18014398509481983);
}

TEST(MapFile, RefusesAMapWithoutKivctlsHeader)
{
    // A plain ddrescue map cannot be tied to a unit.
    MapHeader h;
    RangeMap units;
    std::string error;
    EXPECT_FALSE(ParseMapFile("# Mapfile. Created by GNU ddrescue\n0x0 + 1\n0x0 0x800 +\n", &h,
                              &units, &error));
    EXPECT_NE(error.find("no kivctl header"), std::string::npos) << error;
}

// What kivctl writes of a map it read must read back the same: a digest of
// anything but 64 hex digits names no unit, and a line may end in several
// carriage returns.
TEST(MapFile, DigestIsHexAndLineEndsAreTakenWhole)
{
    const std::string geometry = "# kivctl geometry: lba=0 count=4 unit-size=1\n0 ? 1\n0 4 +\n";
    // Each digest is 64 characters long but not 64 lowercase hex digits: the first loses its
    // carriage return to the line end and keeps 63, the second has a g, and the third has a
    // capital A.
    for (const std::string &digest :
         {std::string(63, 'a') + "\r", std::string(63, 'a') + "g", std::string(63, 'a') + "A"}) {
        MapHeader h;
        RangeMap units;
        std::string error;
        EXPECT_FALSE(ParseMapFile("# kivctl unit: x record-sha256=" + digest + "\n" + geometry, &h,
                                  &units, &error));
        EXPECT_NE(error.find("no kivctl header"), std::string::npos) << error;
    }
    MapHeader h;
    RangeMap units;
    std::string error;
    ASSERT_TRUE(ParseMapFile("# Command line: kivctl read\r\r\n# kivctl unit: x record-sha256=" +
                                 std::string(64, 'f') + "\r\r\n" + geometry,
                             &h, &units, &error))
        << error;
    // Both carriage returns are gone from the command line. One left behind would be written out
    // again by FormatMapFile, and the text would not read back the same.
    EXPECT_EQ(h.commandLine, "kivctl read");
    MapHeader back;
    // Using units as both source and target works because the text is fully formatted before
    // ParseMapFile is entered.
    ASSERT_TRUE(ParseMapFile(FormatMapFile(h, units, 0, kNotTried), &back, &units, &error))
        << error;
    EXPECT_EQ(back.commandLine, h.commandLine);
}

TEST(MapFile, ReadsDecimalAndCrLf)
{
    // The positions are decimal here: 1024 bytes are two units, so units 0 and 1 are finished and
    // 2 and 3 are bad.
    const std::string text = "# kivctl unit: x record-sha256=" + std::string(64, 'c') +
                             "\r\n# kivctl geometry: lba=7 count=4 unit-size=512\r\n0 ? 1\r\n"
                             "0 1024 +\r\n1024 1024 -\r\n";
    MapHeader h;
    RangeMap units;
    std::string error;
    ASSERT_TRUE(ParseMapFile(text, &h, &units, &error)) << error;
    // Units 1 and 2 lie on either side of the border between the runs. The index counts from the
    // start of the map, so the LBA of 7 plays no part in it.
    EXPECT_EQ(units.At(1), kFinished);
    EXPECT_EQ(units.At(2), kBad);
    EXPECT_EQ(h.lba, 7);
}

} // namespace
} // namespace kivctl

namespace kivctl
{
namespace
{

// Maps as GNU ddrescue writes them, which the report reads without a
// kivctl header: the geometry comes from the runs themselves.
struct DdrescueCase {
    const char *name;
    const char *body; // after the ddrescue comment lines
    // When false, only the error text is compared, and the zeros and empty runs of such a case are
    // mere fillers.
    bool ok;
    int64_t lba;
    int64_t count;
    int unitSize;
    std::vector<RangeMap::Run> runs;
    const char *error;
};

TEST(MapFile, ReadsMapsThatDdrescueWrote)
{
    const std::string head = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                             "# Command line: ddrescue -d /dev/sdb disk.img disk.map\n"
                             "# Start time:   2026-12-01 10:00:00\n"
                             "# Current time: 2026-12-01 10:05:00\n"
                             "# current_pos  current_status  current_pass\n";
    // The unit size is 512 when the runs fit whole sectors and 1 otherwise: 0x80 is no multiple of
    // 512, so that map counts 0x180 single bytes. The LBA comes from the first position, 0x100000
    // / 512 = 2048, while the runs are numbered from 0 again. The states * and / are kept as they
    // are. In the last case 0x7FFFFFFFFFFFFE00 + 0x400 passes 2^63.
    const DdrescueCase cases[] = {
        {"SectorsFromZero",
         "0x00000400     +               1\n#      pos        size  status\n"
         "0x00000000  0x00000400  +\n0x00000400  0x00000200  -\n0x00000600  0x00000A00  ?\n",
         true,
         0,
         8,
         512,
         {{0, 2, kFinished}, {2, 1, kBad}, {3, 5, kNotTried}},
         ""},
        {"StartsPastZeroWithFailedStates",
         "0x00100000     *\n0x00100000  0x00000200  *\n0x00100200  0x00000400  /\n",
         true,
         2048,
         3,
         512,
         {{0, 1, '*'}, {1, 2, '/'}},
         ""},
        {"BytesWhereSectorsDoNotFit",
         "0x0     +               1\n0x0  0x100  +\n0x100  0x80  -\n",
         true,
         0,
         0x180,
         1,
         {{0, 0x100, kFinished}, {0x100, 0x80, kBad}},
         ""},
        {"AGapBetweenRuns",
         "0x0 + 1\n0x0 0x200 +\n0x400 0x200 -\n",
         false,
         0,
         0,
         0,
         {},
         "do not follow one another"},
        {"NoRuns", "0x0 + 1\n", false, 0, 0, 0, {}, "holds no runs"},
        {"AnUnknownStatus",
         "0x0 + 1\n0x0 0x200 x\n",
         false,
         0,
         0,
         0,
         {},
         "not \"pos size status\""},
        {"AnEndPast64Bits",
         "0x0 + 1\n0x7FFFFFFFFFFFFE00 0x400 +\n",
         false,
         0,
         0,
         0,
         {},
         "ends past 64-bit positions"},
    };
    for (const DdrescueCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = head + c.body;
        EXPECT_FALSE(HasKivctlHeader(text));
        MapHeader h;
        RangeMap units;
        std::string error;
        // An ASSERT, because the checks below mean nothing if the parser's verdict is already
        // wrong; it ends the whole test, so later cases do not run.
        ASSERT_EQ(ParseDdrescueMapFile(text, &h, &units, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(h.lba, c.lba);
        EXPECT_EQ(h.count, c.count);
        EXPECT_EQ(h.unitSize, c.unitSize);
        EXPECT_EQ(units.Size(), c.count);
        EXPECT_EQ(units.Runs(), c.runs);
        // Taken from the "# Command line:" comment in head, which ddrescue and kivctl maps share.
        // No line there names a unit, so unitLine stays empty.
        EXPECT_EQ(h.commandLine, "ddrescue -d /dev/sdb disk.img disk.map");
        EXPECT_TRUE(h.unitLine.empty());
    }
}

TEST(MapFile, KivctlsOwnMapsAreToldApartByTheirHeader)
{
    RangeMap units(10, kFinished);
    EXPECT_TRUE(HasKivctlHeader(FormatMapFile(Header(10, 512), units, 0, kFinished)));
    // The words "kivctl unit:" inside another comment are not enough; the header line has to begin
    // with them.
    EXPECT_FALSE(HasKivctlHeader("# Mapfile. Created by GNU ddrescue\n# the kivctl unit: no\n"));
}

} // namespace
} // namespace kivctl
