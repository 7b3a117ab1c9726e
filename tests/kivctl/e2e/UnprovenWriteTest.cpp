// SPDX-License-Identifier: Apache-2.0
// kivctl write to units whose acknowledgements cannot prove every chunk
// stored: what the library could not prove is read back and written again,
// and the write says complete only once the image reads back equal.
#include "KivctlFixture.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kivctltest
{
namespace
{

// The last progress object of the write on standard error.
nlohmann::json LastWriteProgress(const std::string &err)
{
    nlohmann::json last;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '{') {
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("op", "") == "write") {
                last = j;
            }
        }
    }
    return last;
}

std::string LastLine(const std::string &out)
{
    const size_t end = out.find_last_not_of('\n');
    const size_t start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

struct UnprovenCase {
    const char *name;
    kivsim::AckFields fields;
    int unitSize;
    size_t bytes;
    // A copy of the first acknowledgement stands in for the answer to the
    // second chunk, which is lost on its way: only a read back finds it.
    bool loseSecondChunk;
};

void PrintTo(const UnprovenCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnprovenWriteTest : public KivctlTest, public ::testing::WithParamInterface<UnprovenCase>
{
};

TEST_P(UnprovenWriteTest, ImageReadsBackEqualBeforeTheWriteSaysComplete)
{
    const UnprovenCase c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.ackFields = c.fields;
    if (c.loseSecondChunk) {
        u.faults.To(kivsim::Kind::Response).duplicate.at = {1};
        u.faults.From(kivsim::Kind::Data).drop.at = {2};
    }
    StartUnits({u});
    const std::vector<uint8_t> data = RandomBytes(c.bytes, 11);
    WriteFile("w.bin", data);
    const int64_t units = static_cast<int64_t>(c.bytes) / c.unitSize;
    const std::vector<uint8_t> before = Sim().ReadImage(0, 5000, units, c.unitSize);
    const RunResult r = Kivctl({"write", "0", "--lba", "5000", "-i", "w.bin", "--verify",
                                "--progress", "json", "--unit-size", std::to_string(c.unitSize)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sim().ReadImage(0, 5000, units, c.unitSize), data);
    EXPECT_EQ(LastLine(r.out), "complete") << r.out;
    EXPECT_NE(r.out.find("verified"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists("w.bin.wmap"));
    const nlohmann::json p = LastWriteProgress(r.err);
    ASSERT_FALSE(p.is_null()) << r.err;
    EXPECT_EQ(p["phase"], "finished");
    EXPECT_EQ(p["unproven_units"], 0);
    // Such a unit proves nothing: every unit is read back at least once.
    EXPECT_GE(p["read_back_units"].get<int64_t>(), units);
    // Only what differs is written again: of the lost chunk, the units that
    // the unit held otherwise before (some bytes of a 1-byte space agree).
    const int64_t chunk = c.unitSize == 512 ? 2 : 1000;
    int64_t differing = 0;
    for (int64_t i = chunk; c.loseSecondChunk && i < std::min(2 * chunk, units); ++i) {
        const auto at = static_cast<ptrdiff_t>(i * c.unitSize);
        differing +=
            std::equal(data.begin() + at, data.begin() + at + c.unitSize, before.begin() + at) ? 0
                                                                                               : 1;
    }
    EXPECT_EQ(differing > 0, c.loseSecondChunk);
    EXPECT_EQ(p["rewritten_units"], differing) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Units, UnprovenWriteTest,
    ::testing::Values(
        UnprovenCase{"Zeros", kivsim::AckFields::Zeros, 512, 64 * 512, false},
        UnprovenCase{"ZerosLostChunk", kivsim::AckFields::Zeros, 512, 64 * 512, true},
        // three pieces, the last one short
        UnprovenCase{"ZerosPieces", kivsim::AckFields::Zeros, 512, (5u << 19) + 3 * 512, true},
        UnprovenCase{"ZerosBytes", kivsim::AckFields::Zeros, 1, 2500, true},
        UnprovenCase{"First", kivsim::AckFields::FirstChunk, 512, 64 * 512, false},
        UnprovenCase{"FirstLostChunk", kivsim::AckFields::FirstChunk, 512, 64 * 512, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A unit that does echo its chunks, but has not shown it yet when the copy
// comes: the library names the lost chunk, kivctl writes only it again.
TEST_F(KivctlTest, EchoingUnitGetsOnlyTheNamedChunkReadBack)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.faults.To(kivsim::Kind::Response).duplicate.at = {1};
    u.faults.From(kivsim::Kind::Data).drop.at = {2};
    StartUnits({u});
    const std::vector<uint8_t> data = RandomBytes(64 * 512, 12);
    WriteFile("w.bin", data);
    const RunResult r =
        Kivctl({"write", "0", "--lba", "5000", "-i", "w.bin", "--progress", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sim().ReadImage(0, 5000, 64), data);
    const nlohmann::json p = LastWriteProgress(r.err);
    ASSERT_FALSE(p.is_null()) << r.err;
    // LBAs 5002 and 5003 read back twice: before and after they were rewritten.
    EXPECT_EQ(p["read_back_units"], 4);
    EXPECT_EQ(p["rewritten_units"], 2);
    EXPECT_NE(r.out.find("read back 4 units"), std::string::npos) << r.out;
}

// The read back never delivers: nothing is proven, the write is not
// complete, and the map keeps every unit for --resume, which then ends it.
TEST_F(KivctlTest, UnitsThatCannotBeReadBackStayNotWrittenForResume)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.ackFields = kivsim::AckFields::Zeros;
    u.faults.To(kivsim::Kind::Data).drop.probability = 1.0;
    StartUnits({u});
    const std::vector<uint8_t> data = RandomBytes(4 * 512, 13);
    WriteFile("w.bin", data);
    const std::vector<std::string> args = {
        "write", "0", "--lba", "5000", "-i", "w.bin", "--progress", "json", "--stall-timeout", "1"};
    RunResult r = Kivctl(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(LastLine(r.out), "incomplete (4 not read back equal, see w.bin.wmap)") << r.out;
    EXPECT_NE(r.err.find("LBAs 5000 to 5003 did not read back equal to w.bin, also after writing "
                         "them again 3 times"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("\ncomplete"), std::string::npos) << r.out;
    const nlohmann::json p = LastWriteProgress(r.err);
    ASSERT_FALSE(p.is_null()) << r.err;
    EXPECT_EQ(p["phase"], "failed");
    EXPECT_EQ(p["unproven_units"], 4);
    EXPECT_EQ(p["read_back_units"], 16); // the first read back and one after each rewrite
    EXPECT_EQ(p["rewritten_units"], 12);
    EXPECT_EQ(MapRuns("w.bin.wmap"), (std::vector<MapRun>{{0, 4 * 512, '?'}}));

    Sim().SetFaults(0, kivsim::Faults{});
    std::vector<std::string> resume = args;
    resume.push_back("--resume");
    r = Kivctl(resume);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LastLine(r.out), "complete") << r.out;
    EXPECT_EQ(Sim().ReadImage(0, 5000, 4), data);
    EXPECT_FALSE(Exists("w.bin.wmap"));
}

} // namespace
} // namespace kivctltest
