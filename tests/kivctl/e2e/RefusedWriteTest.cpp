// SPDX-License-Identifier: Apache-2.0
// A write through areas the unit refuses goes on to the end in one run, as
// ddrescue does: every other unit is written, the refused chunks (of two
// units) are marked bad in the wmap and counted, and --resume then sends
// nothing again and keeps them bad.
#include "KivctlFixture.h"

namespace kivctltest
{
namespace
{

constexpr int64_t kLba = 200;
constexpr int64_t kUnits = 2048; // one piece of kivctl's, 1024 chunks

struct Refusal {
    int64_t lba;
    int64_t count;
};

struct RefusedCase {
    const char *name;
    std::vector<Refusal> refused; // as the unit refuses them; chunk-aligned
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

const RefusedCase kCases[] = {
    {"FourUnitsInTheMiddle", {{1000, 4}}},
    {"TwoUnits", {{1000, 2}}},
    {"TwoRangesAndTheLastChunk", {{1000, 4}, {1500, 2}, {kLba + kUnits - 2, 2}}},
    {"FirstChunk", {{kLba, 2}}},
};

class RefusedWrite : public KivctlTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedWrite, GoesOnToTheEndAndMarksOnlyTheRefusedChunksBad)
{
    const RefusedCase &c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    int64_t refusedUnits = 0;
    std::vector<MapRun> want;
    uint64_t pos = 0;
    for (const Refusal &r : c.refused) {
        u.badRanges.push_back({r.lba, r.count, 9, 0xE0, 512});
        refusedUnits += r.count;
        const uint64_t at = static_cast<uint64_t>(r.lba - kLba) * 512;
        if (at > pos) {
            want.push_back({pos, at - pos, '+'});
        }
        want.push_back({at, static_cast<uint64_t>(r.count) * 512, '-'});
        pos = at + static_cast<uint64_t>(r.count) * 512;
    }
    if (pos < kUnits * 512) {
        want.push_back({pos, kUnits * 512 - pos, '+'});
    }
    StartUnits({u});
    const std::vector<uint8_t> data = RandomBytes(kUnits * 512, 11);
    WriteFile("w.bin", data);
    const std::vector<std::string> write = {"write", "127.0.0.2", "--lba", std::to_string(kLba),
                                            "-i",    "w.bin"};
    const RunResult r = Kivctl(write);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    const std::string refused = std::to_string(refusedUnits) + " refused units";
    EXPECT_NE(r.out.find("refused units " + std::to_string(refusedUnits) + ","), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("incomplete (" + refused + ", see "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not tried"), std::string::npos) << r.out;
    EXPECT_EQ(MapRuns("w.bin.wmap"), want);
    // The unit holds the file everywhere but where it refused.
    const std::vector<uint8_t> held = Sim().ReadImage(0, kLba, kUnits);
    for (const MapRun &run : want) {
        if (run.status == '+') {
            EXPECT_EQ(Bytes({held.begin() + static_cast<ptrdiff_t>(run.pos),
                             held.begin() + static_cast<ptrdiff_t>(run.pos + run.size)}),
                      Bytes({data.begin() + static_cast<ptrdiff_t>(run.pos),
                             data.begin() + static_cast<ptrdiff_t>(run.pos + run.size)}))
                << "at byte " << run.pos;
        }
    }
    // A resume has nothing left to send; the refused chunks stay bad.
    std::vector<std::string> resume = write;
    resume.push_back("--resume");
    const RunResult again = Kivctl(resume);
    EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("nothing left to send"), std::string::npos) << again.err;
    EXPECT_NE(again.out.find("incomplete (" + refused + ", see "), std::string::npos) << again.out;
    EXPECT_EQ(MapRuns("w.bin.wmap"), want);
}

INSTANTIATE_TEST_SUITE_P(Kivctl, RefusedWrite, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctltest

namespace kivctltest
{
namespace
{

// --resume without a map starts afresh and says so, so that
// `until kivctl read ... --resume; do :; done` can begin.
TEST_F(KivctlTest, ResumeWithoutAMapStartsAfresh)
{
    StartUnits({kivsim::DefaultUnit(0)});
    WriteFile("w.bin", RandomBytes(64 * 512, 5));
    const struct {
        std::vector<std::string> args;
        const char *note;
    } cases[] = {
        {{"write", "127.0.0.2", "--lba", "0", "-i", "w.bin", "--resume"},
         "no map w.bin.wmap to resume: starting afresh"},
        {{"read", "127.0.0.2", "--lba", "0", "--count", "64", "-o", "img", "--resume"},
         "no map img.map to resume: starting afresh"},
    };
    for (const auto &c : cases) {
        const RunResult r = Kivctl(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        EXPECT_EQ(r.out.substr(r.out.size() - 9), "complete\n") << r.out;
    }
    // The write went to the unit, and the read brought it back.
    EXPECT_EQ(ReadFile("img"), ReadFile("w.bin"));
}

} // namespace
} // namespace kivctltest

namespace kivctltest
{
namespace
{

// The wmap keeps a digest of its input: a resume with another file of the
// same size is refused before anything is sent, the file it was made for
// is taken.
TEST_F(KivctlTest, WriteResumeRefusesAnotherFileOfTheSameSize)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.badRanges = {{104, 2, 7, 0xE0, 512}};
    StartUnits({u});
    const std::vector<uint8_t> original = RandomBytes(16 * 512, 21);
    WriteFile("w.bin", original);
    const std::vector<std::string> args = {"write", "127.0.0.2", "--lba", "100", "-i", "w.bin"};
    ASSERT_EQ(Kivctl(args).exitCode, 1);
    const std::vector<MapRun> runs = MapRuns("w.bin.wmap");
    std::vector<std::string> resume = args;
    resume.push_back("--resume");

    WriteFile("w.bin", RandomBytes(16 * 512, 22));
    const uint64_t written = Sim().Stats(0).bytesWritten;
    const RunResult other = Kivctl(resume);
    EXPECT_EQ(other.exitCode, 2) << other.err;
    EXPECT_NE(other.err.find("w.bin.wmap was made for another file: w.bin has sha256 "),
              std::string::npos)
        << other.err;
    EXPECT_EQ(Sim().Stats(0).bytesWritten, written);
    EXPECT_EQ(MapRuns("w.bin.wmap"), runs);

    WriteFile("w.bin", original);
    const RunResult same = Kivctl(resume);
    EXPECT_EQ(same.exitCode, 1) << same.err;
    EXPECT_NE(same.err.find("LBAs 104 to 105 were refused by the unit before"), std::string::npos)
        << same.err;
}

} // namespace
} // namespace kivctltest
