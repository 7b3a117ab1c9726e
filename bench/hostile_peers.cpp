// SPDX-License-Identifier: Apache-2.0
// Figures of what a hostile peer costs the library, for
// bench/hostile-figures.sh, which runs it in a private network namespace
// with the library bound to 127.0.0.1 through a registry of its own. It uses
// the exports alone, so the same program measures any build of the library
// (LD_LIBRARY_PATH picks it).
//
//   hostile_peers flood [R]  a 64 MiB read while the unit's address sends
//                            status "1" reports as fast as it can; R: the
//                            unit's rate in bytes per second (0: its most)
//   hostile_peers endless N [S]  a read of count N (0: no count) from a unit
//                            that never stops, S seconds (20), by a host
//                            that never drains
//   hostile_peers registry   4096 made-up units announce themselves, then a
//                            real unit answers 10 discoveries
//
// Prints one line of "key=value" figures.
#include "KivAPI.h"
#include "Sim.h"
#include "Wire.h"
#include "support/BenchSupport.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using kivbench::NowS;

long RssKiB()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

bool WaitForUnits(int n, double seconds)
{
    const double end = NowS() + seconds;
    while (GetNumberOfKIVs() < n && NowS() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return GetNumberOfKIVs() >= n;
}

std::vector<uint8_t> StatusAnswer(uint8_t status)
{
    uint8_t buf[kiv::kStrmDataOffset];
    const int n = kivsim::BuildStatusAnswer(buf, status);
    return std::vector<uint8_t>(buf, buf + n);
}

int Flood(int64_t rateBytesPerSec)
{
    kivsim::SimConfig sc;
    sc.units.push_back(kivsim::DefaultUnit(0));
    sc.units[0].rateBytesPerSec = rateBytesPerSec;
    sc.maxRunMs = 120000;
    kivsim::Simulator sim(sc);
    std::string error;
    if (!sim.Start(&error) || Open() != KIV_OPEN_OK || !WaitForUnits(1, 5) || !ConnectToKIV(0)) {
        std::printf("error=%s\n", error.empty() ? "no unit" : error.c_str());
        return 1;
    }
    constexpr int64_t kUnits = 131072; // 64 MiB
    const kivsim::UnitStats before = sim.Stats(0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reports{0};
    const std::vector<uint8_t> idle = StatusAnswer(1);
    // The unit has heard the host (discovery): it knows where to send.
    sim.WaitForRequests(0, 1, 5000);
    const kivsim::Endpoint host = sim.LastHost(0).value_or(kivsim::Endpoint{"127.0.0.1", 52295});
    const double tFlood = NowS();
    // Bounded in count and time, whatever the read does. It is under way
    // before the read starts: reports without an operation do nothing.
    std::thread flooder([&] {
        for (int i = 0; i < 5000000 && !stop.load() && NowS() - tFlood < 90; ++i) {
            if (sim.SendRaw({sim.UnitAddress(0), kiv::KIV_PORT_UNIT}, host, idle))
                reports.fetch_add(1);
        }
    });
    while (reports.load() < 1000 && NowS() - tFlood < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t reportsBefore = reports.load();
    if (AccessData(1, 0, 0, kUnits, 0, 0, 512, nullptr) != 0)
        return 1;
    const double t0 = NowS();
    int64_t got = 0;
    int64_t exact = 0;
    std::vector<uint8_t> want;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    while (status == KIV_STATUS_IN_PROGRESS && NowS() - t0 < 60) {
        status = WaitForStatusChange(5);
        for (const KivDataBlock *b = GetFirstBlock(); b != nullptr; b = GetFirstBlock()) {
            want.resize(static_cast<size_t>(b->qUnitCount) * 512);
            kivsim::FillPattern(b->qStartLba, b->qUnitCount, 512, want.data());
            exact += std::memcmp(want.data(), b->abData, want.size()) == 0 ? b->qUnitCount : 0;
            got += b->qUnitCount;
            RemoveFirstBlock();
        }
    }
    const double seconds = NowS() - t0;
    const uint64_t reportsDuring = reports.load() - reportsBefore;
    stop.store(true);
    flooder.join();
    if (status == KIV_STATUS_IN_PROGRESS)
        CancelCurrentOperation();
    const kivsim::UnitStats after = sim.Stats(0);
    std::printf("read_s=%.3f status=%d units=%" PRId64 " exact=%" PRId64
                " reports_during_read=%" PRIu64 " access_requests=%" PRIu64
                " requests_served=%" PRIu64 " data_sent=%" PRIu64 " needed=%" PRId64 "\n",
                seconds, static_cast<int>(status), got, exact, reportsDuring,
                after.accessRequests - before.accessRequests,
                after.requestsServed - before.requestsServed, after.dataSent - before.dataSent,
                kUnits / 2);
    Close();
    return 0;
}

int Endless(int64_t count, int seconds)
{
    kivsim::SimConfig sc;
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.streamPastEnd = true;
    u.patternUnits = int64_t{1} << 40;
    u.rateBytesPerSec = 10 * 1000 * 1000; // as the unit the problem was seen with
    sc.units.push_back(u);
    sc.maxRunMs = (seconds + 10) * 1000;
    kivsim::Simulator sim(sc);
    std::string error;
    if (!sim.Start(&error) || Open() != KIV_OPEN_OK || !WaitForUnits(1, 5) || !ConnectToKIV(0)) {
        std::printf("error=%s\n", error.empty() ? "no unit" : error.c_str());
        return 1;
    }
    const long rss0 = RssKiB();
    if (AccessData(1, 0, 0, count, 0, 0, 512, nullptr) != 0)
        return 1;
    const double t0 = NowS();
    while (NowS() - t0 < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int32_t blocks = GetNumberOfBlocks();
    const long rss = RssKiB(); // before the drain gives the memory back
    int64_t units = 0;
    int64_t firstLba = -1;
    bool contiguous = true;
    int64_t next = -1;
    for (const KivDataBlock *b = GetFirstBlock(); b != nullptr; b = GetFirstBlock()) {
        if (firstLba < 0)
            firstLba = b->qStartLba;
        if (next >= 0 && b->qStartLba != next)
            contiguous = false;
        next = b->qStartLba + b->qUnitCount;
        units += b->qUnitCount;
        RemoveFirstBlock();
    }
    const int32_t status = GetStatus();
    std::printf("count=%" PRId64 " seconds=%d blocks=%d units=%" PRId64
                " contiguous=%d rss_kib_before=%ld rss_kib_after=%ld status=%d "
                "unit_data_sent=%" PRIu64 "\n",
                count, seconds, static_cast<int>(blocks), units, contiguous ? 1 : 0, rss0, rss,
                static_cast<int>(status), sim.Stats(0).dataSent);
    CancelCurrentOperation();
    Close();
    return 0;
}

int Registry()
{
    kivsim::SimConfig sc;
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.silent = true; // hears the discovery at Open, answers none yet
    sc.units.push_back(u);
    sc.maxRunMs = 60000;
    kivsim::Simulator sim(sc);
    std::string error;
    if (!sim.Start(&error) || Open() != KIV_OPEN_OK) {
        std::printf("error=%s\n", error.c_str());
        return 1;
    }
    // Past the answer window of Open's discovery: the flood comes unasked.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const kivsim::Endpoint host = sim.LastHost(0).value_or(kivsim::Endpoint{"127.0.0.1", 52295});
    kivsim::UnitConfig fake = kivsim::DefaultUnit(1);
    fake.dwKivTerminal = 0xF100D;
    const std::vector<uint8_t> ann = kivsim::BuildAnnouncement(fake);
    int sent = 0;
    for (int i = 0; i < 4096; ++i) {
        const std::string from =
            "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256 + 0);
        sent += sim.SendRaw({from, kiv::KIV_PORT_UNIT}, host, ann) ? 1 : 0;
    }
    WaitForUnits(4096, 5);
    const int flooded = GetNumberOfKIVs();
    sim.SetSilent(0, false);
    bool listed = false;
    for (int i = 0; i < 10 && !listed; ++i) {
        RefreshAvailableKIVs();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int k = 0; k < GetNumberOfKIVs() && !listed; ++k) {
            KivInfo info{};
            listed = GetKivInfo(static_cast<uint32_t>(k), &info) == 1 &&
                     info.dwKivTerminal == sim.Config(0).dwKivTerminal &&
                     std::string(info.szKivStr2) == sim.Config(0).kivStr2;
        }
    }
    std::printf("spoofed_sent=%d listed_after_flood=%d real_unit_listed=%s units=%d\n", sent,
                flooded, listed ? "yes" : "no", static_cast<int>(GetNumberOfKIVs()));
    Close();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    kivbench::RequirePrivateNetns("hostile_peers");
    kivbench::LoopbackRegistry setting;
    const std::string mode = argc >= 2 ? argv[1] : "";
    // The trace would cost the flood's host a line per report.
    setenv("KIVAPI_TRACE", "off", 1);
    if (mode == "flood" && (argc == 2 || argc == 3))
        return Flood(argc == 3 ? std::strtoll(argv[2], nullptr, 10) : 0);
    if (mode == "endless" && (argc == 3 || argc == 4))
        return Endless(std::strtoll(argv[2], nullptr, 10), argc == 4 ? std::atoi(argv[3]) : 20);
    if (mode == "registry")
        return Registry();
    std::fprintf(stderr,
                 "usage: hostile_peers flood [RATE] | endless COUNT [SECONDS] | registry\n");
    return 2;
}
