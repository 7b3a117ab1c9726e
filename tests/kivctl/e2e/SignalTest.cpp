// SPDX-License-Identifier: Apache-2.0
// A read stopped by SIGINT, SIGTERM or SIGHUP saves its map with what was
// read (ddrescue saves its mapfile on all three), writes no checksum, and
// exits as the shell reports a process that signal ended: 128 + its number.
// A read whose units did not all arrive gets no checksum either.
#include "KivctlFixture.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace kivctltest
{
namespace
{

TEST_F(KivctlTest, EachStopSignalSavesTheMapAndExitsWithItsOwnCode)
{
    const struct {
        const char *name;
        int sig;
        int code;
    } cases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.rateBytesPerSec = 4 << 20; // about two seconds for the whole run
    StartUnits({u});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(Path("img").c_str());
        std::remove(Path("img.map").c_str());
        const uint64_t before = Sim().Stats(0).bytesRead;
        auto child = StartKivctl({"read", "127.0.0.2", "--lba", "0", "--count", "16384", "-o",
                                  "img", "--progress", "none"});
        for (int i = 0; i < 500 && Sim().Stats(0).bytesRead - before < (2u << 20); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        child->Signal(c.sig);
        const RunResult r = child->Wait(30000);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find("--resume"), std::string::npos) << r.err;
        // What arrived before the signal is in the map, not only what the
        // last periodic save held.
        const std::vector<MapRun> runs = MapRuns("img.map");
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].status, '+');
        EXPECT_GE(runs[0].size, 1u << 20);
        EXPECT_EQ(runs[1].status, '?');
        EXPECT_FALSE(Exists("img.sha256"));
    }
}

TEST_F(KivctlTest, ReadWithBadUnitsWritesNoChecksum)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.badRanges = {{6, 94, 3, 0xE0, 512}};
    StartUnits({u});
    const RunResult r = Kivctl({"read", "127.0.0.2", "--lba", "0", "--count", "100", "-o", "img"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("94 bad units"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists("img.sha256"));
    EXPECT_EQ(r.out.find("sha256"), std::string::npos) << r.out;
}

} // namespace
} // namespace kivctltest
