// SPDX-License-Identifier: Apache-2.0
#include "IntegrityFixture.h"

#include "KivSettings.h"
#include "support/UnprovenRuns.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace integrity
{
namespace
{

// The trace tail may grow to twice this before Sink cuts it, so between 256 and 512 KiB of the
// newest text is at hand once the first cut has happened.
constexpr size_t kTraceTailBytes = size_t{256} * 1024;

std::string ReportDir()
{
    const char *dir = std::getenv("KIVAPI_INTEGRITY_REPORT_DIR");
    return dir != nullptr ? dir : KIV_INTEGRITY_REPORT_DIR;
}

// The same seed gives the same bytes, so a failing write can be repeated exactly. Only whole
// 4-byte words are filled: with n = 10 the loop writes 8 bytes and the last two stay zero.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 gen(seed);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const uint32_t w = gen();
        std::memcpy(&v[i], &w, 4);
    }
    return v;
}

// Images of unequal size count as wholly different, by the longer one: an empty image against 1024
// source bytes gives 1024, not 0.
int64_t CountDiffering(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size())
        return static_cast<int64_t>(std::max(a.size(), b.size()));
    int64_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += a[i] != b[i] ? 1 : 0;
    return n;
}

// Differing bytes outside the runs: what a host that reads back only the
// named runs would never find.
int64_t CountDifferingOutside(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b,
                              int64_t lba, uint16_t unitSize,
                              const std::vector<kivtest::UnprovenRun> &runs)
{
    int64_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // The byte index becomes a unit address first, as the runs are in units: with 512-byte
        // units, byte 1300 lies in unit 2 and is looked up as lba + 2.
        if (a[i] != b[i] && !kivtest::InRuns(runs, lba + static_cast<int64_t>(i / unitSize)))
            ++n;
    }
    return n;
}

} // namespace

// Hands out a copy made under the lock, so the caller can search or print it while Sink goes on
// appending.
std::string TraceTail::Text() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

// A plain function for a C-style callback; ctx must point to a live TraceTail for as long as the
// sink can be called.
void TraceTail::Sink(const char *text, size_t len, void *ctx)
{
    auto *self = static_cast<TraceTail *>(ctx);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_text.append(text, len);
    // Cutting only at twice the limit spares moving the whole text on each call. The cut goes by
    // bytes, so the kept text may begin in the middle of a line.
    if (self->m_text.size() > 2 * kTraceTailBytes)
        self->m_text.erase(0, self->m_text.size() - kTraceTailBytes);
}

// The 17 columns stand in the order in which FormatRow prints them; a column added or moved here
// must change there too, and in the separator line.
std::string TableHeader()
{
    return "| case | op | MiB | s | requests | re-requests | timer resends | status resends | "
           "status polls | sim dropped | sim duplicated | sim reordered | sim delayed | "
           "silences | reboots | differing bytes | result |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|";
}

std::string FormatRow(const Figures &f)
{
    char line[512];
    // A row longer than the buffer is cut off, not overrun. The scaling turns 1572864 bytes into
    // 1.50 MiB and 2500 ms into 2.5 s.
    std::snprintf(line, sizeof line,
                  "| %s | %s | %.2f | %.1f | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                  " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                  " | %" PRIu64 " | %" PRIu64 " | %" PRId64 " | %d |",
                  f.name.c_str(), f.kind.c_str(), static_cast<double>(f.bytes) / (1024.0 * 1024.0),
                  static_cast<double>(f.ms) / 1000.0, f.requests, f.reRequests, f.timerResends,
                  f.statusResends, f.statusRequests, f.sim.dropped, f.sim.duplicated,
                  f.sim.reordered, f.sim.delayed, f.sim.silences, f.sim.reboots, f.differing,
                  f.result);
    return line;
}

std::string TimerColumnsHeader()
{
    return "| case | timer s | timer requests | timer re-requests | timer recovery requests | "
           "timer differing bytes | timer result |\n|---|---|---|---|---|---|---|";
}

// The columns the table adds to the case's row (the table's step joins them).
std::string FormatTimerColumns(const Figures &f)
{
    char line[256];
    std::snprintf(line, sizeof line, " %.1f | %" PRIu64 " | %" PRIu64 " | %" PRId64 " |",
                  static_cast<double>(f.ms) / 1000.0, f.requests, f.recoveryRequests, f.differing);
    return line;
}

void Report(const Figures &f)
{
    std::string row;
    // A run with the recovery timer prints a full table of its own on the console, but its file
    // holds only the columns to be joined to the plain run's row.
    if (f.recoveryTimer) {
        row = FormatTimerColumns(f);
        char full[512];
        std::snprintf(full, sizeof full,
                      "| %s | %.1f | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRId64 " | %d |",
                      f.name.c_str(), static_cast<double>(f.ms) / 1000.0, f.requests, f.reRequests,
                      f.recoveryRequests, f.differing, f.result);
        std::printf("%s\n%s\n", TimerColumnsHeader().c_str(), full);
    } else {
        row = FormatRow(f);
        std::printf("%s\n%s\n", TableHeader().c_str(), row.c_str());
    }
    // The error code keeps a directory failure from throwing. The stream then fails to open and
    // the row is dropped silently, though the console already has it.
    std::error_code ec;
    std::filesystem::create_directories(ReportDir(), ec);
    char file[16];
    // Zero padding makes the files sort in case order: order 7 with name "x" gives /007-x.row. The
    // two endings let one case keep both its plain and its timer row.
    std::snprintf(file, sizeof file, "/%03d-", f.order);
    std::ofstream(ReportDir() + file + f.name + (f.recoveryTimer ? ".timer" : ".row"))
        << row << "\n";
}

void IntegrityTest::SetUp()
{
    // A fatal failure inside a helper only leaves that helper, so the macro is needed to stop
    // SetUp here as well.
    ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
    m_trace = std::make_unique<TraceTail>();
}

// Close comes first, while the simulator still runs. The trace and the simulator are released
// last, because the failure printout reads both; m_sim is null when a test never got as far as
// StartUnit.
void IntegrityTest::TearDown()
{
    Close();
    // The environment belongs to the whole process, so the variable must go or later tests would
    // inherit it.
    if (m_recoveryTimer)
        unsetenv(kivsettings::kRecoveryVariable);
    if (m_sim)
        m_sim->Stop();
    if (HasFailure() && m_trace) {
        std::fprintf(stderr, "---- end of the library trace ----\n%s\n----\n",
                     m_trace->Text().c_str());
        if (m_sim)
            std::fprintf(stderr, "%s\n", m_sim->StatsText().c_str());
    }
    m_trace.reset();
    m_sim.reset();
}

void IntegrityTest::UseRecoveryTimer()
{
    m_recoveryTimer = true;
    setenv(kivsettings::kRecoveryVariable, kRecoveryMs, 1);
}

void IntegrityTest::StartUnit(const kivsim::UnitConfig &cfg, kivsim::SimConfig sim)
{
    // Replaces whatever units the caller's configuration listed, so the unit under test has index
    // 0, which Stats and ReadImage are asked for later.
    sim.units = {cfg};
    m_sim = std::make_unique<kivsim::Simulator>(sim);
    std::string error;
    ASSERT_TRUE(m_sim->Start(&error)) << error;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const int64_t end = NowMs() + 5000;
    while (GetNumberOfKIVs() < 1 && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(GetNumberOfKIVs(), 1);
    ASSERT_EQ(ConnectToKIV(0), 1);
    // Blocks left from before would be taken for the first data of the read under test.
    RemoveAllBlocks();
}

IntegrityTest::CounterSnapshot IntegrityTest::Counters()
{
    const KivStrmCounters &c = g_DataStrm.Counters();
    return {c.nRequestsSent.load(), c.nReRequests.load(), c.nResends.load(),
            c.nStatusRequests.load(), c.nRecoveryRequests.load()};
}

// Every send beyond the operation's own first sends was caused by a gap, the
// timer or a status report; the engine counts the first two.
void IntegrityTest::FillEngineFigures(const CounterSnapshot &before, uint64_t firstSends,
                                      Figures *f)
{
    const CounterSnapshot now = Counters();
    f->requests = now.requests - before.requests;
    f->reRequests = now.reRequests - before.reRequests;
    f->timerResends = now.resends - before.resends;
    f->statusRequests = now.status - before.status;
    f->recoveryRequests = now.recovery - before.recovery;
    f->recoveryTimer = m_recoveryTimer;
    // With 12 requests, 1 first send, 5 re-requests, 3 timer resends and 2 recovery requests, 11
    // are explained and 1 is put down to a status report. The comparison below keeps the unsigned
    // difference from wrapping when more are explained than were sent.
    const uint64_t explained = firstSends + f->reRequests + f->timerResends + f->recoveryRequests;
    f->statusResends = f->requests > explained ? f->requests - explained : 0;
    f->sim = m_sim->Stats(0);
}

// Returns KIV_STATUS_IN_PROGRESS when time runs out, which the callers' checks then report as a
// failure. Draining after each wait of at most 20 ms takes blocks while the operation runs; the
// last drain picks up what came after that.
int32_t IntegrityTest::WaitForEnd(int timeoutMs, const std::function<void()> &drain)
{
    const int64_t end = NowMs() + timeoutMs;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    while (status == KIV_STATUS_IN_PROGRESS && NowMs() < end) {
        status = WaitForStatusChange(20);
        drain();
    }
    drain();
    return status;
}

void IntegrityTest::ReadAndCheck(int64_t lba, int64_t count, uint16_t unitSize, int timeoutMs,
                                 Figures *f)
{
    f->kind = "read";
    const CounterSnapshot before = Counters();
    const int64_t start = NowMs();
    ASSERT_EQ(AccessData(1, 0, lba, count, 0, 0, unitSize, nullptr), 0);

    int64_t next = lba; // the address the next block must start at
    int64_t differing = 0;
    std::vector<uint8_t> expected;
    const auto drain = [&] {
        while (const KivDataBlock *b = GetFirstBlock()) {
            // A block is checked against the pattern of its own address, so right data in the
            // wrong place would pass without this. If units 104 to 107 come when 100 is due, 4 *
            // 512 = 2048 bytes count. Wrong bytes in such a block are added again below, so the
            // figure can exceed the bytes read.
            if (b->qStartLba != next || b->dwUnitSize != unitSize)
                differing += b->qUnitCount * unitSize; // out of place: every byte counts
            expected.resize(static_cast<size_t>(b->qUnitCount) * unitSize);
            kivsim::FillPattern(b->qStartLba, b->qUnitCount, unitSize, expected.data());
            for (size_t i = 0; i < expected.size(); ++i)
                differing += b->abData[i] != expected[i] ? 1 : 0;
            next = b->qStartLba + b->qUnitCount;
            // The block must stay in the queue until its bytes are compared, as b points into it.
            RemoveFirstBlock();
        }
    };
    f->result = WaitForEnd(timeoutMs, drain);
    f->ms = NowMs() - start;
    f->bytes = (next - lba) * unitSize;
    // Turns negative if the blocks ran past the end and could then cancel real differences, which
    // is why next is also checked by itself below.
    differing += (lba + count - next) * unitSize; // what never arrived
    f->differing = differing;
    FillEngineFigures(before, 1, f);
    Report(*f);
    EXPECT_EQ(f->result, 0);
    EXPECT_EQ(next, lba + count) << "units missing or beyond the end";
    EXPECT_EQ(f->differing, 0);
}

void IntegrityTest::WriteAndCheck(int64_t lba, int64_t count, uint16_t unitSize, int timeoutMs,
                                  Figures *f)
{
    f->kind = "write";
    // Must outlive the operation, since the library is given a pointer to these bytes.
    const auto src = RandomBytes(static_cast<size_t>(count) * unitSize, static_cast<uint32_t>(lba));
    // Units per write datagram, used only to work out the first sends: 5 units of 512 bytes in
    // chunks of 2 make (5 + 1) / 2 = 3 sends.
    const int64_t chunk = unitSize == 512 ? 2 : 1000;
    const CounterSnapshot before = Counters();
    const int64_t start = NowMs();
    ASSERT_EQ(AccessData(StrmPktAccess_Write, 0, lba, count, 0, 0, unitSize, src.data()), 0);
    f->result = WaitForEnd(timeoutMs, [] {});
    f->ms = NowMs() - start;
    f->bytes = count * unitSize;
    // Taken straight from the simulator's storage, not read back through the library, so a fault
    // in the read path cannot hide or fake a difference.
    const auto image = m_sim->ReadImage(0, lba, count, unitSize);
    f->differing = CountDiffering(image, src);
    FillEngineFigures(before, static_cast<uint64_t>((count + chunk - 1) / chunk), f);
    Report(*f);
    // A unit whose answers cannot prove every chunk makes the write say so
    // and name the runs to read back; nothing outside them may differ.
    if (f->result == KIV_RESULT_UNPROVED) {
        // The runs are parsed from the captured trace. Differences inside them are accepted, so
        // this branch returns before the strict checks.
        EXPECT_EQ(CountDifferingOutside(image, src, lba, unitSize,
                                        kivtest::UnprovenRuns(m_trace->Text())),
                  0);
        return;
    }
    EXPECT_EQ(f->result, 0);
    EXPECT_EQ(f->differing, 0);
}

} // namespace integrity
