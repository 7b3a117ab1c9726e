// SPDX-License-Identifier: Apache-2.0
// kivctl read: the image, its checksum and its map, an interrupted read
// resumed, and bad units found and kept in the map.
#include "KivctlFixture.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kivctltest
{
namespace
{

std::vector<std::string> ReadArgs(const std::string &unit, int64_t lba, int64_t count,
                                  int unitSize = 512)
{
    return {"read", unit,  "--lba",       std::to_string(lba),     "--count", std::to_string(count),
            "-o",   "img", "--unit-size", std::to_string(unitSize)};
}

bool ChecksumVerifies(const std::string &dir)
{
    const std::string cmd = "cd '" + dir + "' && sha256sum -c --status img.sha256";
    return std::system(cmd.c_str()) == 0;
}

struct ImageCase {
    const char *name;
    int unitSize;
    int64_t lba;
    int64_t count;
};

// Names the case in test output.
void PrintTo(const ImageCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReadImageTest : public KivctlTest, public ::testing::WithParamInterface<ImageCase>
{
};

TEST_P(ReadImageTest, FileAndChecksumMatchTheUnitsImage)
{
    const ImageCase c = GetParam();
    StartUnits({kivsim::DefaultUnit(0), kivsim::DefaultUnit(1)});
    const RunResult r = Kivctl(ReadArgs("127.0.0.3", c.lba, c.count, c.unitSize));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile("img"), Bytes(Sim().ReadImage(1, c.lba, c.count, c.unitSize)));
    EXPECT_TRUE(ChecksumVerifies(m_dir)) << ReadFile("img.sha256");
    EXPECT_EQ(MapRuns("img.map"),
              (std::vector<MapRun>{{0, static_cast<uint64_t>(c.count * c.unitSize), '+'}}));
}

INSTANTIATE_TEST_SUITE_P(Runs, ReadImageTest,
                         ::testing::Values(ImageCase{"BlocksFromZero", 512, 0, 4096},
                                           // neither start nor length on a 64 KiB block boundary
                                           ImageCase{"BlocksOffBoundaries", 512, 777, 1001},
                                           ImageCase{"Bytes", 1, 12345, 200000}),
                         [](const auto &info) { return std::string(info.param.name); });

// Memory stays flat. The unit streams as fast as it can and nothing slows
// it down, so a host that stores more slowly than the unit sends falls
// behind and the library's queue grows; kivctl bounds that backlog by asking
// for at most 16 MiB per request and draining each before the next. Whether
// the backlog forms here depends on the machine's speed, so the requests
// themselves are checked as well as the memory.
TEST_F(KivctlTest, ReadOfHalfAGigabyteKeepsMemoryFlat)
{
    StartUnits({kivsim::DefaultUnit(0)});
    const int64_t count = 1 << 20;
    const RunResult r = Kivctl(ReadArgs("0", 0, count), 120000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(r.maxRssKb, 48 * 1024) << "kivctl held " << r.maxRssKb << " KiB for a 512 MiB read";
    EXPECT_TRUE(ChecksumVerifies(m_dir));
    int64_t asked = 0;
    for (const kivsim::RequestRecord &req : Sim().Requests(0)) {
        if (req.bCmd != kiv::StrmPktCmd_AccessData) {
            continue;
        }
        EXPECT_LE(req.qCount * 512, 16 << 20) << "a request for LBA " << req.qLba;
        if ((req.wFlags & 0x0080) == 0) {
            asked += req.qCount; // kivctl's own requests, not the library's resends
        }
    }
    EXPECT_EQ(asked, count);
}

TEST_F(KivctlTest, InterruptedReadResumesToTheSameImageReadingLess)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.rateBytesPerSec = 8 << 20; // about a second for the whole run
    StartUnits({u});
    const int64_t count = 16384;
    std::vector<std::string> args = ReadArgs("0", 5000, count);
    args.push_back("--progress=json");
    auto child = StartKivctl(args);
    for (int i = 0; i < 500 && Sim().Stats(0).bytesRead < (2u << 20); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child->Signal(SIGINT);
    const RunResult first = child->Wait(30000);
    ASSERT_EQ(first.exitCode, 130) << first.err;
    EXPECT_NE(first.err.find("--resume"), std::string::npos) << first.err;
    const std::vector<MapRun> partial = MapRuns("img.map");
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].status, '+');
    EXPECT_EQ(partial[1].status, '?');
    EXPECT_FALSE(Exists("img.sha256"));

    const uint64_t readBefore = Sim().Stats(0).bytesRead;
    args.push_back("--resume");
    const RunResult second = Kivctl(args);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const uint64_t readSecond = Sim().Stats(0).bytesRead - readBefore;
    EXPECT_GT(readSecond, 0u);
    EXPECT_LE(readSecond, count * 512 - partial[0].size);
    EXPECT_EQ(ReadFile("img"), Bytes(Sim().ReadImage(0, 5000, count)));
    EXPECT_TRUE(ChecksumVerifies(m_dir));
    EXPECT_EQ(MapRuns("img.map"), (std::vector<MapRun>{{0, count * 512, '+'}}));
}

// kivsim names bad 512-byte units by their unit status; for 1-byte units
// there is none, so kivctl narrows the failing read down itself.
struct BadCase {
    const char *name;
    int unitSize;
    std::vector<kivsim::BadRange> bad;
    int64_t count;
    std::vector<MapRun> map;
    const char *message;
};

// Names the case in test output.
void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadRangeTest : public KivctlTest, public ::testing::WithParamInterface<BadCase>
{
};

TEST_P(BadRangeTest, BadUnitsAppearInTheMapAndStayThereOnResume)
{
    const BadCase c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.badRanges = c.bad;
    StartUnits({u});
    const RunResult r = Kivctl(ReadArgs("0", 0, c.count, c.unitSize));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(MapRuns("img.map"), c.map);
    // The good units hold the unit's data.
    const std::string image = ReadFile("img");
    const std::vector<uint8_t> want = Sim().ReadImage(0, 0, c.count, c.unitSize);
    for (const MapRun &run : c.map) {
        if (run.status == '+') {
            EXPECT_EQ(image.substr(run.pos, run.size), Bytes(want).substr(run.pos, run.size));
        }
    }
    const uint64_t readBefore = Sim().Stats(0).bytesRead;
    std::vector<std::string> args = ReadArgs("0", 0, c.count, c.unitSize);
    args.push_back("--resume");
    const RunResult again = Kivctl(args);
    EXPECT_EQ(again.exitCode, 1) << again.err;
    EXPECT_EQ(MapRuns("img.map"), c.map);
    EXPECT_LT(Sim().Stats(0).bytesRead - readBefore, static_cast<uint64_t>(c.count * c.unitSize));
}

INSTANTIATE_TEST_SUITE_P(
    Units, BadRangeTest,
    ::testing::Values(
        BadCase{"NamedByUnitStatus",
                512,
                {{1000, 16, 7, 0xE0, 512}, {3000, 1, 9, 0xE1, 512}},
                4096,
                {{0, 1000 * 512ull, '+'},
                 {1000 * 512ull, 16 * 512ull, '-'},
                 {1016 * 512ull, 1984 * 512ull, '+'},
                 {3000 * 512ull, 512, '-'},
                 {3001 * 512ull, 1095 * 512ull, '+'}},
                "the unit reported its error code 7 at LBA 1000 (unit status 224); 17 bad units"},
        BadCase{"NarrowedDownInBytes",
                1,
                {{300, 5, 9, 0, 1}},
                8192,
                {{0, 300, '+'}, {300, 5, '-'}, {305, 8192 - 305, '+'}},
                "the unit reported its error code 9 at LBA 300; 5 bad units"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KivctlTest, ResumeRefusesAnotherUnitOrAnotherGeometry)
{
    StartUnits({kivsim::DefaultUnit(0), kivsim::DefaultUnit(1)});
    ASSERT_EQ(Kivctl(ReadArgs("127.0.0.2", 0, 64)).exitCode, 0);
    const std::string map = ReadFile("img.map");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *message;
    };
    std::vector<std::string> otherUnit = ReadArgs("127.0.0.3", 0, 64);
    otherUnit.push_back("--resume");
    std::vector<std::string> otherCount = ReadArgs("127.0.0.2", 0, 65);
    otherCount.push_back("--resume");
    const Case cases[] = {
        {otherUnit, 2,
         "img.map cannot be resumed here: it was made on another unit: the address (127.0.0.2 in "
         "the map, 127.0.0.3 now), unit text 2 (Simulated KIV unit 1 in the map, Simulated KIV "
         "unit 2 now), the ZEK (0x5A10 in the map, 0x5A11 now), the terminal (0x1 in the map, "
         "0x2 now) differ; nothing was read"},
        {otherCount, 2,
         "img.map is for another run: --count (64 in the map, 65 now); resume with the map's "
         "values"},
        {ReadArgs("127.0.0.2", 0, 64), 2, "img.map exists: add --resume"},
    };
    for (const Case &c : cases) {
        const RunResult r = Kivctl(c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile("img.map"), map);
    }
    // The map's finished units are only as good as the file that holds them.
    std::vector<std::string> same = ReadArgs("127.0.0.2", 0, 64);
    same.push_back("--resume");
    std::filesystem::resize_file(Path("img"), 100 * 512);
    RunResult r = Kivctl(same);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("img is not the size its map gives"), std::string::npos) << r.err;
    std::filesystem::remove(Path("img"));
    r = Kivctl(same);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("img is missing"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists("img"));
    EXPECT_EQ(ReadFile("img.map"), map);
}

TEST_F(KivctlTest, StallTimeoutCancelsTheReadAndSaysSo)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.faults.To(kivsim::Kind::Data).silence.at = {3};
    u.faults.silenceMs = 10000;
    StartUnits({u});
    std::vector<std::string> args = ReadArgs("0", 0, 4096);
    args.insert(args.end(), {"--stall-timeout", "1"});
    const RunResult r = Kivctl(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The two datagrams that came before the silence are the host's: the
    // cancel hands over the block they were stored in.
    EXPECT_NE(r.err.find("no data or status change for 1 s: cancelled the read at LBA 4"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(MapRuns("img.map"),
              (std::vector<MapRun>{{0, 4 * 512ull, '+'}, {4 * 512ull, 4092 * 512ull, '?'}}));
    EXPECT_EQ(ReadFile("img").substr(0, 4 * 512), Bytes(Sim().ReadImage(0, 0, 4)));
}

} // namespace
} // namespace kivctltest
