// SPDX-License-Identifier: Apache-2.0
// Floods from peers in the namespace: announcements from ever new addresses,
// strays, busy status reports, and a unit's data that the host does not
// drain. Close stays prompt under each, a read under a flood still ends
// exact, and a flood of busy reports costs one request per pause. The times
// are printed as figures ("figure: ..."); the bounds asserted are generous,
// there only to catch a close or a read that hangs.
#include "Flood.h"

#include "StressFixture.h"

#include <cstdio>
#include <thread>

namespace
{

using stress::Flood;
using stress::FloodKind;
using stress::NowMs;
using stress::ProcessCounts;
using stress::QuietTrace;
using stress::StressTest;

constexpr int64_t kCloseBoundMs = 10000;
// The rate of the flood during a read: far more than any real site sends,
// and a rate the sending thread keeps up on a small machine.
constexpr int64_t kFloodPerSecond = 50000 / stress::kRateDivisor;

void Figure(const std::string &text)
{
    std::fprintf(stderr, "figure: %s\n", text.c_str());
}

class FloodTest : public StressTest
{
  protected:
    void StartOneUnit(const kivsim::UnitConfig &unit = kivsim::DefaultUnit(0))
    {
        ASSERT_NO_FATAL_FAILURE(StartUnits({unit}, {}));
        const auto host = Sim().LastHost(0);
        ASSERT_TRUE(host.has_value());
        m_hostPort = host->port;
    }
    uint16_t HostPort() const { return m_hostPort; }

    // Close, timed.
    int64_t TimedClose()
    {
        const int64_t t0 = NowMs();
        Close();
        return NowMs() - t0;
    }

  private:
    uint16_t m_hostPort = 0;
};

struct CloseCase {
    const char *name;
    int kind; // a FloodKind, or -1: the unit's own data, not drained
};

void PrintTo(const CloseCase &c, std::ostream *os)
{
    *os << c.name;
}

class CloseUnderFloodTest : public FloodTest, public ::testing::WithParamInterface<CloseCase>
{
};

// A read is in progress and the flood is in full swing when the host closes.
TEST_P(CloseUnderFloodTest, CloseStaysPrompt)
{
    const CloseCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartOneUnit());
    Sim().SetSilent(0, c.kind >= 0); // only the flood talks
    const ProcessCounts before = ProcessCounts::Now();
    int64_t closeMs = 0;
    uint64_t sent = 0;
    {
        QuietTrace quiet;
        // Never drained; 128 MiB at most.
        ASSERT_EQ(AccessData(1, 0, 0, stress::Scaled(int64_t{256} * 1024), 0, 0, 512, nullptr), 0);
        if (c.kind < 0) {
            const int64_t end = NowMs() + 30000;
            while (GetNumberOfBlocks() < 500 && GetStatus() == KIV_STATUS_IN_PROGRESS &&
                   NowMs() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(GetStatus(), KIV_STATUS_IN_PROGRESS);
            closeMs = TimedClose();
        } else {
            Flood flood(static_cast<FloodKind>(c.kind), "127.0.0.2", HostPort(), 2000000, 60000);
            EXPECT_TRUE(flood.WaitForSent(20000, 30000));
            closeMs = TimedClose();
            sent = flood.Sent();
        }
    }
    EXPECT_LT(closeMs, kCloseBoundMs);
    Figure(std::string("Close under a flood of ") + c.name + ": " + std::to_string(closeMs) +
           " ms (" + std::to_string(sent) + " datagrams sent, " +
           std::to_string(GetNumberOfBlocks()) + " blocks queued)");
    RemoveAllBlocks();
    // Opened again, the process has what it had while open before the flood.
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    EXPECT_TRUE(ProcessCounts::SettleTo(before))
        << ProcessCounts::Now().Text() << " vs " << before.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, CloseUnderFloodTest,
    ::testing::Values(CloseCase{"announcements", static_cast<int>(FloodKind::Announcements)},
                      CloseCase{"status_reports", static_cast<int>(FloodKind::Status)},
                      CloseCase{"strays", static_cast<int>(FloodKind::Strays)},
                      CloseCase{"data_not_drained", -1}),
    [](const auto &info) { return std::string(info.param.name); });

struct ReadCase {
    const char *name;
    int kind; // a FloodKind, or -1: no flood
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReadUnderFloodTest : public FloodTest, public ::testing::WithParamInterface<ReadCase>
{
};

// The read ends exact while the flood goes on; its speed is the figure.
TEST_P(ReadUnderFloodTest, ReadEndsExact)
{
    const ReadCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartOneUnit());
    const int64_t units = stress::Scaled(int64_t{128} * 1024); // 64 MiB
    std::unique_ptr<Flood> flood;
    if (c.kind >= 0)
        flood = std::make_unique<Flood>(static_cast<FloodKind>(c.kind), "127.0.0.2", HostPort(),
                                        4000000, 120000, kFloodPerSecond);
    int64_t ms = 0;
    {
        QuietTrace quiet;
        if (flood) {
            EXPECT_TRUE(flood->WaitForSent(5000, 30000));
        }
        const int64_t t0 = NowMs();
        ReadExactly(0, units);
        ms = std::max<int64_t>(1, NowMs() - t0);
    }
    const uint64_t sent = flood ? flood->Sent() : 0;
    flood.reset();
    Figure(std::string("read of 64 MiB during ") + c.name + " (" + std::to_string(kFloodPerSecond) +
           "/s): " + std::to_string(units * 512 / 1024 * 1000 / 1024 / ms) + " MiB/s (" +
           std::to_string(ms) + " ms, " + std::to_string(sent) + " datagrams of flood, " +
           std::to_string(GetNumberOfKIVs()) + " units listed)");
    EXPECT_LE(GetNumberOfKIVs(), 4096);
}

INSTANTIATE_TEST_SUITE_P(Floods, ReadUnderFloodTest,
                         ::testing::Values(ReadCase{"no_flood", -1},
                                           ReadCase{"announcements",
                                                    static_cast<int>(FloodKind::Announcements)},
                                           ReadCase{"strays", static_cast<int>(FloodKind::Strays)}),
                         [](const auto &info) { return std::string(info.param.name); });

// Busy reports stream in while a read runs: the read still ends, exact and
// in bounded time, and the unit hears the request again about once per
// 300 ms pause, not once per report.
TEST_F(FloodTest, BusyReportFloodCostsOneRequestPerPause)
{
    kivsim::UnitConfig unit = kivsim::DefaultUnit(0);
    unit.rateBytesPerSec = 8 << 20; // about a second for the read
    ASSERT_NO_FATAL_FAILURE(StartOneUnit(unit));
    const int64_t units = stress::Scaled(16384); // 8 MiB
    int64_t ms = 0;
    uint64_t reports = 0;
    {
        QuietTrace quiet;
        Flood flood(FloodKind::Status, "127.0.0.2", HostPort(), 400000, 60000);
        EXPECT_TRUE(flood.WaitForSent(200, 10000));
        Sim().ClearRequests(0);
        const int64_t t0 = NowMs();
        ReadExactly(0, units);
        ms = NowMs() - t0;
        reports = flood.Sent();
    }
    int64_t requests = 0;
    for (const kivsim::RequestRecord &r : Sim().Requests(0))
        requests += r.bCmd == kiv::StrmPktCmd_AccessData ? 1 : 0;
    // The first request and one resend per pause; each resend makes the
    // unit start again, and data of the stream it cut off may still come
    // and ask for re-requests (on a loaded machine, under the sanitizers,
    // several: 16 in 696 ms was seen). One request per report would be
    // thousands.
    EXPECT_LE(requests, 2 + 8 * (ms / 300 + 1)) << reports << " reports in " << ms << " ms";
    // Before, every report held the receive thread for 300 ms: the data
    // waited behind minutes of reports.
    EXPECT_LT(ms, 60000);
    Figure("read of 8 MiB during " + std::to_string(reports) + " busy reports: " +
           std::to_string(ms) + " ms, " + std::to_string(requests) + " access requests");
}

} // namespace
