// SPDX-License-Identifier: Apache-2.0
// Progress of a read or write on standard error: a line that redraws itself
// on a terminal, fitted to its width, or one JSON object per second for
// scripts and GUIs. The same figures feed the final summary.
#pragma once

#include "TraceScanner.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kivctl
{

class RateLog;

enum class ProgressMode { Auto, Tty, Json, None };

// Auto becomes Tty on a terminal and None otherwise.
ProgressMode ResolveProgressMode(ProgressMode mode);
bool ParseProgressMode(const std::string &text, ProgressMode *mode);

// Losses the library recovered from, each kind counted on its own, so that
// a new kind of recovery is one more part.
struct RecoveredLosses {
    struct Part {
        std::string name;     // for people: "re-requests"
        std::string jsonName; // for scripts: "rerequests"
        int64_t count;
    };
    std::vector<Part> parts;
    int64_t Total() const;
    // "3 (re-requests 2, resends 1)", or "0"
    std::string Text() const;
};

struct ProgressFigures {
    std::string op;        // read, write, verify
    std::string phase;     // reading, narrowing, writing, verifying, finished, interrupted, stalled
    int64_t doneBytes = 0; // of the whole run, earlier runs included
    int64_t totalBytes = 0;
    int64_t bytesThisRun = 0;
    double percent = 0, rate = 0, avg = 0, elapsed = 0, sinceData = 0;
    double eta = -1;  // < 0: unknown
    int64_t lba = -1; // where the operation is; < 0: not yet known
    int64_t badUnits = 0;
    // The requests the library sent again, by kind.
    RecoveredLosses recovered;
    // What they were for: datagrams lost and asked for again, answers that
    // were only late, and copies or data out of order.
    LossCounts losses;
    int64_t statusRequests = 0;
    int64_t gaps = 0;
    // A write's proof of what its acknowledgements did not prove: units read
    // back, units written again, and units that did not read back equal.
    int64_t readBackUnits = 0;
    int64_t rewrittenUnits = 0;
    int64_t unprovenUnits = 0;
    bool done = false;
};

// The line for a terminal of `columns`: never longer than columns - 1, so
// that it cannot wrap; the less important fields go first.
std::string FormatProgressLine(const ProgressFigures &f, int columns);
// One JSON object, numbers rounded for people (two decimals at most).
std::string FormatProgressJson(const ProgressFigures &f, const std::string &unit);

class Progress
{
  public:
    using Clock = std::chrono::steady_clock;

    // `op` is "read", "write" or "verify"; the byte counts cover the whole
    // run, `doneBytes` of it finished before this run began (a resume).
    Progress(ProgressMode mode, std::string op, int64_t totalBytes, int64_t doneBytes);

    void SetUnit(const std::string &address) { m_unit = address; }
    // The library's counters from here on count for this run.
    void SetBaseline(const TraceCounts &counts);
    void AddBytes(int64_t n);
    void SetLba(int64_t lba) { m_lba = lba; }
    void SetBadUnits(int64_t n) { m_badUnits = n; }
    void SetPhase(const std::string &phase) { m_phase = phase; }
    void SetReadBack(int64_t readBack, int64_t rewritten, int64_t unproven)
    {
        m_readBack = readBack;
        m_rewritten = rewritten;
        m_unproven = unproven;
    }
    // Samples of this run's throughput go here as well.
    void SetRateLog(RateLog *log) { m_rateLog = log; }
    void Tick(const TraceCounts &counts);
    // The last line (or object), with `phase` as the phase.
    void Finish(const TraceCounts &counts, const std::string &phase);

    ProgressFigures Figures(const TraceCounts &counts);
    double ElapsedSeconds() const;
    int64_t BytesThisRun() const { return m_bytes; }

  private:
    void Print(const ProgressFigures &f);

    ProgressMode m_mode;
    std::string m_op;
    std::string m_phase;
    std::string m_unit;
    int64_t m_total;
    int64_t m_doneBefore;
    int64_t m_bytes = 0;
    int64_t m_lba = -1;
    int64_t m_badUnits = 0;
    int64_t m_readBack = 0;
    int64_t m_rewritten = 0;
    int64_t m_unproven = 0;
    RateLog *m_rateLog = nullptr;
    TraceCounts m_base;
    Clock::time_point m_start = Clock::now();
    Clock::time_point m_lastData = Clock::now();
    Clock::time_point m_lastPrint{};
    std::deque<std::pair<Clock::time_point, int64_t>> m_samples; // for the current rate
};

std::string FormatDuration(double seconds);
std::string FormatBytes(int64_t bytes);                // "512 bytes", "8.0 KiB", "64.0 MiB"
std::string FormatSeconds(double seconds);             // "2.3 s"
std::string FormatRate(int64_t bytes, double seconds); // "27.8 MiB/s"

} // namespace kivctl
