// SPDX-License-Identifier: Apache-2.0
// The soak: a long case outside the default run (its own program,
// stress_soak, which ctest does not run). For KIV_SOAK_SECONDS (default 60)
// it repeats, under one kivsim fault after another (drop, duplicate,
// reorder, delay, silence, reboot, in both directions, with strays and
// announcements all the time):
//   - a write through the library in this process, read back and compared;
//   - a read of the unit's pattern, compared;
//   - kivctl write --verify of a file, then kivctl read of the same run,
//     compared with the file.
// Every minute (and at the end) it prints this process's resident memory,
// descriptors and threads, and the peak memory of the last kivctl runs:
//   soak: t=SECONDS cycles=N rss_kib=R fds=F threads=T kivctl_max_rss_kib=K
// It fails on any difference in the data, on descriptors or threads that do
// not come back to where they were, and on memory that keeps growing.
//
//   tests/netns-run.sh build/linux/tests/stress/stress_soak
#include "../kivctl/e2e/ChildProcess.h"
#include "StressFixture.h"
#include "support/TempRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

namespace
{

using stress::NowMs;
using stress::ProcessCounts;
using stress::StressTest;

constexpr int64_t kWriteUnits = 512; // 256 KiB a cycle
constexpr int64_t kWriteLba = 100000;
constexpr int64_t kKivctlLba = 300000;
constexpr int64_t kPatternLba = 600000; // and up to 1000000, within the 1 Mi units of the image

int64_t SoakSeconds()
{
    const char *s = std::getenv("KIV_SOAK_SECONDS");
    return s != nullptr ? std::max<int64_t>(1, std::atoll(s)) : 60;
}

long RssKib()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The faults of cycle i: one kind at a time. A lost datagram costs a write
// the 6 s until the request is sent again, so the faults that lose one
// (drop, silence, reboot) come about once a cycle; the others many times.
kivsim::Faults FaultsOf(int64_t i)
{
    kivsim::Faults f;
    f.seed = static_cast<uint64_t>(i) + 1;
    f.delayMs = 20;
    f.silenceMs = 300;
    f.rebootMs = 100;
    const int kind = static_cast<int>(i % 7);
    for (int k = 0; k < kivsim::kKindCount; ++k) {
        for (kivsim::KindFaults *dir :
             {&f.toHost[static_cast<size_t>(k)], &f.fromHost[static_cast<size_t>(k)]}) {
            kivsim::FaultRule *rules[] = {&dir->drop,  &dir->duplicate, &dir->reorder,
                                          &dir->delay, &dir->silence,   &dir->reboot};
            if (kind == 0 || kind == 4 || kind == 5)
                rules[kind]->probability = 0.001;
            else if (kind < 4)
                rules[kind]->probability = 0.01;
            // kind 6: no fault of the unit's, only strays and announcements
        }
    }
    return f;
}

const char *FaultName(int64_t i)
{
    static const char *const names[] = {"drop",    "duplicate", "reorder", "delay",
                                        "silence", "reboot",    "none"};
    return names[i % 7];
}

std::vector<uint8_t> ReadWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

bool RunOperation(int64_t timeoutMs)
{
    const int64_t end = NowMs() + timeoutMs;
    while (GetStatus() == KIV_STATUS_IN_PROGRESS && NowMs() < end)
        WaitForStatusChange(50);
    return GetStatus() == 0;
}

class SoakTest : public StressTest
{
  protected:
    // Reads `count` units at `lba` through the library into `out`.
    bool ReadUnits(int64_t lba, int64_t count, std::vector<uint8_t> *out)
    {
        out->clear();
        if (AccessData(1, 0, lba, count, 0, 0, 512, nullptr) != 0)
            return false;
        const int64_t end = NowMs() + 120000;
        int32_t status = KIV_STATUS_IN_PROGRESS;
        int64_t next = lba;
        while ((status == KIV_STATUS_IN_PROGRESS || GetNumberOfBlocks() > 0) && NowMs() < end) {
            status = WaitForStatusChange(20);
            while (const KivDataBlock *b = GetFirstBlock()) {
                if (b->qStartLba != next)
                    return false;
                out->insert(out->end(), b->abData, b->abData + b->qUnitCount * 512);
                next += b->qUnitCount;
                RemoveFirstBlock();
            }
        }
        return status == 0 && next == lba + count;
    }

    // One cycle; empty when every byte came back as it should, else what
    // differed.
    std::string Cycle(std::mt19937 &rng, const std::string &dir, long *kivctlRss)
    {
        std::vector<uint8_t> data(kWriteUnits * 512), back, pattern(kWriteUnits * 512);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        if (AccessData(StrmPktAccess_Write, 0, kWriteLba, kWriteUnits, 0, 0, 512, data.data()) != 0)
            return "the write could not be sent";
        if (!RunOperation(120000))
            return "the write ended with " + std::to_string(GetStatus());
        if (!ReadUnits(kWriteLba, kWriteUnits, &back) || back != data)
            return "the run written did not read back the same";
        // Away from the runs written, which no longer hold the pattern.
        const int64_t lba = kPatternLba + static_cast<int64_t>(rng() % 400000);
        kivsim::FillPattern(lba, kWriteUnits, 512, pattern.data());
        if (!ReadUnits(lba, kWriteUnits, &back) || back != pattern)
            return "the read at " + std::to_string(lba) + " did not give the unit's pattern (" +
                   std::to_string(back.size() / 512) + " units came)";

        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        const std::string file = dir + "/w.bin";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<long>(data.size()));
        const std::string unit = Sim().UnitAddress(0);
        const kivctltest::RunResult w = kivctltest::RunKivctl(
            {"write", unit, "--lba", std::to_string(kKivctlLba), "-i", file, "--verify"}, dir,
            300000);
        const kivctltest::RunResult r = kivctltest::RunKivctl(
            {"read", unit, "--lba", std::to_string(kKivctlLba), "--count",
             std::to_string(kWriteUnits), "-o", "r.bin", "--progress", "none"},
            dir, 300000);
        *kivctlRss = std::max({*kivctlRss, w.maxRssKb, r.maxRssKb});
        const bool same = ReadWhole(dir + "/r.bin") == data;
        for (const char *name : {"r.bin", "r.bin.map", "r.bin.sha256"})
            std::remove((dir + "/" + name).c_str());
        if (w.exitCode != 0)
            return "kivctl write --verify: " + w.err;
        if (r.exitCode != 0)
            return "kivctl read: " + r.err;
        return same ? "" : "kivctl read back other data than it wrote";
    }
};

TEST_F(SoakTest, RepeatedWriteVerifyAndReadUnderEveryFault)
{
    kivsim::SimConfig sim;
    sim.announceEveryMs = 50;
    sim.strayEveryMs = 50;
    sim.maxRunMs = (SoakSeconds() + 900) * 1000; // the units' own bound, past the soak's end
    ASSERT_NO_FATAL_FAILURE(StartUnits({kivsim::DefaultUnit(0)}, sim));
    char dir[] = "/tmp/kiv-soak.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);

    const int64_t seconds = SoakSeconds();
    const int64_t start = NowMs();
    std::mt19937 rng(7);
    ProcessCounts base{};
    int64_t failures = 0;
    long firstRss = -1, kivctlRss = 0, lastReport = -1;
    int64_t cycle = 0;
    for (; NowMs() - start < seconds * 1000; ++cycle) {
        Sim().SetFaults(0, FaultsOf(cycle));
        Sim().ClearRequests(0); // the unit's log of requests is not the host's memory
        const std::string wrong = Cycle(rng, dir, &kivctlRss);
        if (!wrong.empty()) {
            // Counted and shown, and the soak goes on: the figures of the
            // whole run matter as much as the first difference.
            ++failures;
            std::fprintf(stderr, "soak: cycle %lld (%s): %s\n", static_cast<long long>(cycle),
                         FaultName(cycle), wrong.c_str());
            CancelCurrentOperation();
            RemoveAllBlocks();
        }
        if (cycle == 0) {
            base = ProcessCounts::Now();
            firstRss = RssKib();
        }
        const long minute = static_cast<long>((NowMs() - start) / 60000);
        if (minute != lastReport) {
            lastReport = minute;
            const ProcessCounts now = ProcessCounts::Now();
            std::fprintf(stderr,
                         "soak: t=%lld cycles=%lld rss_kib=%ld fds=%d threads=%d "
                         "kivctl_max_rss_kib=%ld\n",
                         static_cast<long long>(NowMs() / 1000 - start / 1000),
                         static_cast<long long>(cycle + 1), RssKib(), now.fds, now.threads,
                         kivctlRss);
            kivctlRss = 0;
        }
    }
    const ProcessCounts end = ProcessCounts::Now();
    const long endRss = RssKib();
    std::fprintf(stderr,
                 "soak: t=%lld cycles=%lld rss_kib=%ld fds=%d threads=%d (first cycle: rss_kib=%ld "
                 "fds=%d threads=%d)\n",
                 static_cast<long long>(NowMs() / 1000 - start / 1000),
                 static_cast<long long>(cycle), endRss, end.fds, end.threads, firstRss, base.fds,
                 base.threads);
    EXPECT_EQ(failures, 0) << "cycles whose data differed (listed above as soak: cycle ...)";
    EXPECT_TRUE(ProcessCounts::SettleTo(base)) << end.Text() << " vs " << base.Text();
    // The unit's overlay holds the two runs written; nothing else may grow.
    EXPECT_LT(endRss, firstRss + 16L * 1024)
        << "resident memory grew by " << (endRss - firstRss) << " KiB";
    std::filesystem::remove_all(dir);
}

} // namespace
