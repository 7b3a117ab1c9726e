// SPDX-License-Identifier: Apache-2.0
// A write goes to the unit the user means, and an interrupted one can be
// continued: FILE.wmap holds what the unit acknowledged, the interruption
// says exactly what was written, cancelled and never sent, and --resume
// sends only what is not acknowledged yet.
#include "KivctlFixture.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace kivctltest
{
namespace
{

int64_t WriteChunks(const std::vector<kivsim::RequestRecord> &requests)
{
    int64_t n = 0;
    for (const kivsim::RequestRecord &r : requests) {
        n += r.bCmd == kiv::StrmPktCmd_AccessData && r.bAccess == 3 ? 1 : 0;
    }
    return n;
}

TEST_F(KivctlTest, WriteByIndexIsRefusedWhenMoreThanOneUnitAnswered)
{
    StartUnits({kivsim::DefaultUnit(0), kivsim::DefaultUnit(1)});
    WriteFile("w.bin", RandomBytes(4096, 1));
    const RunResult r = Kivctl({"write", "0", "--lba", "100", "-i", "w.bin", "--wait", "500"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("a write names its unit by address: 2 units answered (127.0.0.2, "
                         "127.0.0.3)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(WriteChunks(Sim().Requests(0)) + WriteChunks(Sim().Requests(1)), 0);
    EXPECT_FALSE(Exists("w.bin.wmap"));
}

TEST_F(KivctlTest, WriteNamesItsUnitBeforeItStartsAndLeavesNoMapWhenDone)
{
    StartUnits({kivsim::DefaultUnit(0)});
    WriteFile("w.bin", RandomBytes(4096, 1));
    const RunResult r =
        Kivctl({"write", "0", "--lba", "100", "-i", "w.bin"}); // one unit: an index will do
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("kivctl: writing 4.0 KiB of w.bin to 127.0.0.2 KIVSIM / Simulated KIV "
                         "unit 1, LBAs 100 to 107\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "complete\n") << r.out;
    EXPECT_FALSE(Exists("w.bin.wmap"));
}

TEST_F(KivctlTest, InterruptedWriteSaysWhatWasWrittenAndResumesWithTheRest)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    // Each acknowledgement a little late, so that Ctrl-C finds the write
    // in the middle of its piece.
    u.faults.To(kivsim::Kind::Response).delay.probability = 1.0;
    u.faults.delayMs = 1;
    StartUnits({u});
    const int64_t units = 600;
    const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(units) * 512, 5);
    WriteFile("w.bin", data);
    const std::vector<std::string> args = {"write", "127.0.0.2", "--lba", "1000", "-i", "w.bin"};
    auto child = StartKivctl(args);
    for (int i = 0; i < 1000 && Sim().Stats(0).bytesWritten < (100u << 10); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child->Signal(SIGINT);
    const RunResult first = child->Wait(30000);
    ASSERT_EQ(first.exitCode, 130) << first.err;
    // "LBAs 1000 to X are written; LBAs X+1 to X+2 were sent and cancelled
    // ...; LBAs X+3 to 1599 were never sent"
    long long writtenEnd = 0, cancelledFrom = 0, cancelledTo = 0, unsentFrom = 0, unsentTo = 0;
    const size_t at = first.err.find("interrupted: LBAs 1000 to ");
    ASSERT_NE(at, std::string::npos) << first.err;
    ASSERT_EQ(std::sscanf(first.err.c_str() + at,
                          "interrupted: LBAs 1000 to %lld are written; LBAs %lld to %lld were sent "
                          "and cancelled before the unit acknowledged them; LBAs %lld to %lld were "
                          "never sent; w.bin.wmap is saved",
                          &writtenEnd, &cancelledFrom, &cancelledTo, &unsentFrom, &unsentTo),
              5)
        << first.err;
    EXPECT_EQ(cancelledFrom, writtenEnd + 1);
    EXPECT_EQ(cancelledTo, cancelledFrom + 1);
    EXPECT_EQ(unsentFrom, cancelledTo + 1);
    EXPECT_EQ(unsentTo, 1000 + units - 1);
    EXPECT_NE(first.out.find("\ninterrupted\n"), std::string::npos) << first.out;
    // What the map calls written is on the unit.
    const std::vector<MapRun> runs = MapRuns("w.bin.wmap");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], (MapRun{0, static_cast<uint64_t>(writtenEnd - 999) * 512, '+'}));
    EXPECT_EQ(runs[1].status, '?');
    const int64_t written = writtenEnd - 999;
    EXPECT_EQ(Bytes(Sim().ReadImage(0, 1000, written)), Bytes(data).substr(0, written * 512));

    Sim().ClearRequests(0);
    std::vector<std::string> resume = args;
    resume.push_back("--resume");
    const RunResult second = Kivctl(resume);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    for (const kivsim::RequestRecord &r : Sim().Requests(0)) {
        if (r.bCmd == kiv::StrmPktCmd_AccessData && r.bAccess == 3) {
            EXPECT_GE(r.qLba, 1000 + written) << "an acknowledged chunk was sent again";
        }
    }
    EXPECT_EQ(Sim().ReadImage(0, 1000, units), data);
    EXPECT_FALSE(Exists("w.bin.wmap"));
}

TEST_F(KivctlTest, WriteResumeRefusesAnotherUnitOrAnotherRun)
{
    WriteFile("w.bin", RandomBytes(4096, 1));
    // The map a write refused midway leaves behind.
    kivsim::UnitConfig bad = kivsim::DefaultUnit(0);
    bad.badRanges = {{104, 2, 7, 0xE0, 512}};
    StartUnits({bad, kivsim::DefaultUnit(1)});
    const RunResult refused = Kivctl({"write", "127.0.0.2", "--lba", "100", "-i", "w.bin"});
    ASSERT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("the unit reported its error code 7 at LBA 104 writing LBAs 100 to "
                               "107; LBAs 104 to 105 are marked bad in w.bin.wmap"),
              std::string::npos)
        << refused.err;
    const std::vector<MapRun> runs = {
        {0, 2048, '+'}, {2048, 1024, '-'}, {3072, 1024, '+'}}; // in bytes: 4, 2 and 2 units
    EXPECT_EQ(MapRuns("w.bin.wmap"), runs);
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *message;
    };
    const Case cases[] = {
        {{"write", "127.0.0.2", "--lba", "100", "-i", "w.bin"},
         2,
         "w.bin.wmap exists: an earlier write of w.bin did not finish; add --resume"},
        {{"write", "127.0.0.3", "--lba", "100", "-i", "w.bin", "--resume"},
         2,
         "w.bin.wmap cannot be resumed here: it was made on another unit: the address"},
        {{"write", "127.0.0.2", "--lba", "101", "-i", "w.bin", "--resume"},
         2,
         "w.bin.wmap is for another write: --lba (100 in the map, 101 now)"},
        // Resumed on the same unit, the refused units are not sent again.
        {{"write", "127.0.0.2", "--lba", "100", "-i", "w.bin", "--resume"},
         1,
         "LBAs 104 to 105 were refused by the unit before and were not sent again"},
    };
    for (const Case &c : cases) {
        const RunResult r = Kivctl(c.args);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(MapRuns("w.bin.wmap"), runs);
}

} // namespace
} // namespace kivctltest
