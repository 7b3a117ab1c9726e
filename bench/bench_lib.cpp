// SPDX-License-Identifier: Apache-2.0
// The library's read and write paths end to end: a host that uses only the
// fifteen functions of KivAPI.h, against kivsim running as its own process.
//
//   bench_lib read     [--mib N]    read N MiB (2 units of 512 bytes per
//                                   datagram) while a host thread drains and
//                                   checks every block
//   bench_lib write    [--mib N]    write N MiB, one chunk per round trip
//   bench_lib discover [--units N]  Open's one broadcast until N units are
//                                   listed
//   common: [--kivsim PATH] [--seconds S] [--trace FILE|none]
//           [--drop SPEC] [--recovery-ms T]
//     the library's trace goes to FILE (default /dev/null); "none" formats
//     it but writes nothing, which shows what the trace's writes cost;
//     --drop is kivsim's (data=P: read data lost, in:data=P: write chunks
//     lost, seeded); --recovery-ms sets KIVAPI_RECOVERY_MS for the library
//     (default: unset, the library as it is without the setting)
//
// The engine's counters (re-requests, resends) and the socket's real receive
// buffer are read from the stream object itself, which is why this links the
// static library; the host's work goes through the exports only. Prints
// key=value figures; never fails on a time.
// clang-format off
#include "stream/KivDataStrm.h"
#include "KivAPI.h"
#include "trace/Trace.h"
// clang-format on

#include "KivSettings.h"
#include "Sim.h"
#include "support/BenchSupport.h"
#include "support/KivDataStrmTestSeam.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kivbench;

namespace
{

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr int32_t kReadKind = 1; // any kind but write and summary map reads

struct Options {
    std::string kivsim;
    double seconds = 120;
    std::string trace = "/dev/null";
    std::string drop; // kivsim's --drop, when given
};

// The unit's arguments, with the fault when one was asked for.
std::vector<std::string> SimArgs(const Options &opt, std::vector<std::string> args)
{
    if (!opt.drop.empty()) {
        args.insert(args.end(), {"--drop", opt.drop, "--seed", "7"});
    }
    return args;
}

// Open's broadcast may come before kivsim listens: ask again, boundedly.
bool FindUnits(int32_t want, double seconds)
{
    const double end = NowS() + seconds;
    double nextRefresh = NowS() + 0.2;
    while (GetNumberOfKIVs() < want && NowS() < end) {
        if (NowS() >= nextRefresh) {
            RefreshAvailableKIVs();
            nextRefresh = NowS() + 0.2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return GetNumberOfKIVs() >= want;
}

bool OpenAndSelect(const Options &opt)
{
    if (Open() != KIV_OPEN_OK || !FindUnits(1, 5) || ConnectToKIV(0) != 1) {
        std::fprintf(stderr, "bench_lib: no simulated unit found (kivsim %s)\n",
                     opt.kivsim.c_str());
        return false;
    }
    int rcvbuf = 0;
    plat::SockGetRcvBuf(KivDataStrmTestSeam::Socket(g_DataStrm).load(), &rcvbuf);
    Figure("lib_rcvbuf", double(rcvbuf));
    return true;
}

// The host's side of a read: takes every complete block, checks that the
// addresses run on without a gap and that the first unit of each block holds
// the image's bytes, and frees it.
struct Drain {
    int64_t nextLba = 0;
    int64_t units = 0;
    int64_t blocks = 0;
    int64_t bad = 0;
    uint8_t expect[512];

    void TakeAll()
    {
        while (const KivDataBlock *b = GetFirstBlock()) {
            kivsim::FillPattern(b->qStartLba, 1, 512, expect);
            if (b->qStartLba != nextLba || b->dwUnitSize != 512 ||
                std::memcmp(b->abData, expect, sizeof expect) != 0) {
                ++bad;
            }
            nextLba = b->qStartLba + b->qUnitCount;
            units += b->qUnitCount;
            ++blocks;
            RemoveFirstBlock();
        }
    }
};

// The host's own thread (this one) and the library's busiest worker, the
// receive thread during a read. Taken over the whole process life; the
// setup before the read costs milliseconds.
struct ThreadSplit {
    double mainS = 0;
    double busiestWorkerS = 0;
};

ThreadSplit SplitThreads()
{
    ThreadSplit split;
    const long self = long(getpid());
    for (const ThreadCpu &t : ThreadCpuTable()) {
        if (t.tid == self) {
            split.mainS = t.cpuS;
        } else {
            split.busiestWorkerS = std::max(split.busiestWorkerS, t.cpuS);
        }
    }
    return split;
}

int RunRead(const Options &opt, int64_t mib)
{
    const int64_t units = mib * 2048;
    SimProcess sim(opt.kivsim,
                   SimArgs(opt, {"--units", "1", "--pattern-units", std::to_string(units),
                                 "--duration", std::to_string(int(opt.seconds) + 10)}));
    if (!sim.WaitReady(1, 5) || !OpenAndSelect(opt)) {
        return 1;
    }
    const uint64_t drops0 = UdpRcvbufErrors();
    const double cpu0 = ProcessCpuS();
    const double t0 = NowS();
    const int32_t sent = AccessData(kReadKind, 0, 0, units, 0, 0, 512, nullptr);
    Drain drain;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    // The status changes only when the read ends: drain between short waits.
    while (sent == 0 && NowS() - t0 < opt.seconds) {
        status = WaitForStatusChange(5);
        drain.TakeAll();
        if (status != KIV_STATUS_IN_PROGRESS) {
            break;
        }
    }
    drain.TakeAll();
    const double secs = NowS() - t0;
    const double cpu = ProcessCpuS() - cpu0;
    const double bytes = double(drain.units) * 512;
    const ThreadSplit split = SplitThreads();
    Close();
    sim.Stop();
    Figure("lib_read_mib", double(mib));
    Figure("lib_read_result", double(sent != 0 ? sent : status));
    Figure("lib_read_units_ok", drain.units == units && drain.bad == 0 ? 1 : 0);
    Figure("lib_read_bad_blocks", double(drain.bad));
    Figure("lib_read_s", secs);
    Figure("lib_read_s_per_gib", secs / (bytes / kGiB));
    Figure("lib_read_dgps", double(drain.units) / 2 / secs);
    Figure("lib_read_MBps", bytes / secs / 1e6);
    Figure("lib_read_cpu_s_per_gib", cpu / (bytes / kGiB));
    Figure("lib_read_recv_thread_cpu_s_per_gib", split.busiestWorkerS / (bytes / kGiB));
    Figure("lib_read_host_thread_cpu_s_per_gib", split.mainS / (bytes / kGiB));
    Figure("lib_read_drops", double(UdpRcvbufErrors() - drops0));
    Figure("lib_read_rerequests", double(g_DataStrm.Counters().nReRequests.load()));
    Figure("lib_read_resends", double(g_DataStrm.Counters().nResends.load()));
    Figure("lib_read_recovery_requests", double(g_DataStrm.Counters().nRecoveryRequests.load()));
    Figure("lib_read_requests", double(g_DataStrm.Counters().nRequestsSent.load()));
    Figure("lib_read_peak_rss_mib", double(PeakRssKiB()) / 1024.0);
    return 0;
}

int RunWrite(const Options &opt, int64_t mib)
{
    const int64_t units = mib * 2048;
    // The unit keeps written data in memory; the image must hold the range.
    SimProcess sim(opt.kivsim,
                   SimArgs(opt, {"--units", "1", "--pattern-units", std::to_string(units),
                                 "--duration", std::to_string(int(opt.seconds) + 10)}));
    std::vector<uint8_t> data(size_t(units) * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 13 + 1);
    }
    if (!sim.WaitReady(1, 5) || !OpenAndSelect(opt)) {
        return 1;
    }
    const double cpu0 = ProcessCpuS();
    const double t0 = NowS();
    const int32_t sent = AccessData(StrmPktAccess_Write, 0, 0, units, 0, 0, 512, data.data());
    int32_t status = KIV_STATUS_IN_PROGRESS;
    while (sent == 0 && status == KIV_STATUS_IN_PROGRESS && NowS() - t0 < opt.seconds) {
        status = WaitForStatusChange(100);
    }
    const double secs = NowS() - t0;
    const double cpu = ProcessCpuS() - cpu0;
    Close();
    const std::string stats = sim.Stop();
    const double chunks = double(units) / 2;
    Figure("lib_write_result", double(sent != 0 ? sent : status));
    Figure("lib_write_s", secs);
    Figure("lib_write_rtps", chunks / secs);
    Figure("lib_write_MBps", double(units) * 512 / secs / 1e6);
    Figure("lib_write_cpu_s_per_gib", cpu / (double(units) * 512 / kGiB));
    Figure("lib_write_resends", double(g_DataStrm.Counters().nResends.load()));
    Figure("lib_write_recovery_requests", double(g_DataStrm.Counters().nRecoveryRequests.load()));
    Figure("lib_write_requests", double(g_DataStrm.Counters().nRequestsSent.load()));
    const size_t at = stats.rfind("bytes written ");
    Figure("lib_write_unit_bytes",
           at == std::string::npos ? "?" : stats.substr(at + 14, stats.find('\n', at) - at - 14));
    return 0;
}

int RunDiscover(const Options &opt, int32_t count)
{
    SimProcess sim(opt.kivsim, {"--units", std::to_string(count), "--duration",
                                std::to_string(int(opt.seconds) + 10)});
    if (!sim.WaitReady(count, 10)) {
        std::fprintf(stderr, "bench_lib: kivsim did not start its %d units\n", count);
        return 1;
    }
    const double cpu0 = ProcessCpuS();
    const double t0 = NowS();
    if (Open() != KIV_OPEN_OK) {
        return 1;
    }
    // No refresh here: one broadcast, and the answers of all units.
    const double end = t0 + 5;
    while (GetNumberOfKIVs() < count && NowS() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double secs = NowS() - t0;
    const double cpu = ProcessCpuS() - cpu0;
    const int32_t found = GetNumberOfKIVs();
    Close();
    Figure("discover_units", double(count));
    Figure("discover_found", double(found));
    Figure("discover_ms", secs * 1e3);
    Figure("discover_cpu_ms", cpu * 1e3);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    RequirePrivateNetns(argv[0]);
    const std::string mode = argc > 1 ? argv[1] : "";
    Options opt;
    opt.kivsim = ArgStr(argc, argv, "--kivsim", DefaultKivsimPath());
    opt.seconds = double(ArgInt(argc, argv, "--seconds", 120));
    opt.trace = ArgStr(argc, argv, "--trace", "/dev/null");
    opt.drop = ArgStr(argc, argv, "--drop", "");
    const std::string recoveryMs = ArgStr(argc, argv, "--recovery-ms", "");
    if (!recoveryMs.empty()) {
        setenv(kivsettings::kRecoveryVariable, recoveryMs.c_str(), 1);
    }
    LoopbackRegistry registry;
    const bool bNoTrace = opt.trace == "none";
    RedirectTrace(bNoTrace ? "/dev/null" : opt.trace);
    if (bNoTrace) {
        TraceSetSink([](const char *, size_t, void *) {}, nullptr);
    }
    if (mode == "read") {
        return RunRead(opt, ArgInt(argc, argv, "--mib", 1024));
    }
    if (mode == "write") {
        return RunWrite(opt, ArgInt(argc, argv, "--mib", 64));
    }
    if (mode == "discover") {
        return RunDiscover(opt, int32_t(ArgInt(argc, argv, "--units", 250)));
    }
    std::fprintf(stderr, "usage: %s read|write|discover [--mib N] [--units N] [--kivsim PATH]\n",
                 argv[0]);
    return 2;
}
