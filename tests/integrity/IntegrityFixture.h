// SPDX-License-Identifier: Apache-2.0
// The integrity suite's fixture: one simulated unit with faults at
// 127.0.0.2, the library bound to 127.0.0.1 through a registry tree of the
// test's own, inside a private network namespace. The host side uses only
// the exports of KivAPI.h; the engine's counters are read for the figures.
#pragma once

#include "KivAPI.h"
#include "Sim.h"
#include "stream/KivDataStrm.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "trace/Trace.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace integrity
{

inline int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sanitizer builds run the same cases on less data: the faults hit as often
// per datagram, there are just fewer datagrams.
#ifdef KIV_INTEGRITY_SMALL
constexpr int64_t kSizeDivisor = 8;
#else
constexpr int64_t kSizeDivisor = 1;
#endif

// Keeps the last part of the library's trace, for the failure report; a
// faulty 32 MiB read traces far more than is worth keeping.
class TraceTail
{
  public:
    TraceTail() { TraceSetSink(&Sink, this); }
    ~TraceTail() { TraceSetSink(nullptr, nullptr); }
    TraceTail(const TraceTail &) = delete;
    TraceTail &operator=(const TraceTail &) = delete;
    std::string Text() const;

  private:
    static void Sink(const char *text, size_t len, void *ctx);
    mutable std::mutex m_mutex;
    std::string m_text;
};

// What one case moved and what it took: the row of the suite's table.
struct Figures {
    std::string name;
    int order = 0;    // place in the table
    std::string kind; // "read" or "write"
    int64_t bytes = 0;
    int64_t ms = 0;
    uint64_t requests = 0;         // access requests the library sent
    uint64_t reRequests = 0;       // sent again after a gap in the data
    uint64_t timerResends = 0;     // sent again after 6000 ms of silence
    uint64_t statusResends = 0;    // sent again on a status report
    uint64_t statusRequests = 0;   // status polls
    uint64_t recoveryRequests = 0; // sent by the recovery timer (when it is on)
    bool recoveryTimer = false;    // the case ran with the recovery timer on
    kivsim::UnitStats sim;         // what the unit did, faults included
    int64_t differing = -1;        // bytes that differ; 0: exact
    int32_t result = -1;           // the operation's final status
};

// Writes the case's row where the table step collects it, and prints it.
// A run with the recovery timer gives the columns the table shows beside
// the same case's run without it.
void Report(const Figures &f);
std::string FormatRow(const Figures &f);
std::string TableHeader();
std::string FormatTimerColumns(const Figures &f);
std::string TimerColumnsHeader();

// The recovery timer's setting that the suite's timer runs use: kivctl's
// default, so that the table shows what its users get.
constexpr const char *kRecoveryMs = "2";

class IntegrityTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the unit (with the simulator settings in `sim`, whose maxRunMs
    // bounds the unit's sending), opens the library and selects the unit.
    void StartUnit(const kivsim::UnitConfig &cfg, kivsim::SimConfig sim = {});
    // The library's next Open turns the recovery timer on (kRecoveryMs);
    // the test's end turns it off again.
    void UseRecoveryTimer();

    // Reads `count` units from `lba`, checking every block against the
    // unit's pattern as it is drained. Fills the figures.
    void ReadAndCheck(int64_t lba, int64_t count, uint16_t unitSize, int timeoutMs, Figures *f);
    // Writes `count` units of seeded random data at `lba`, then compares
    // the unit's image with them.
    void WriteAndCheck(int64_t lba, int64_t count, uint16_t unitSize, int timeoutMs, Figures *f);

    kivsim::Simulator &Sim() { return *m_sim; }

  private:
    struct CounterSnapshot {
        uint64_t requests, reRequests, resends, status, recovery;
    };
    static CounterSnapshot Counters();
    void FillEngineFigures(const CounterSnapshot &before, uint64_t firstSends, Figures *f);
    int32_t WaitForEnd(int timeoutMs, const std::function<void()> &drain);

    kivtest::LoopbackRegistry m_registry;
    std::unique_ptr<TraceTail> m_trace;
    std::unique_ptr<kivsim::Simulator> m_sim;
    bool m_recoveryTimer = false;
};

} // namespace integrity
