// Progress of a read or write on standard error: a line that redraws itself
// on a terminal, or one JSON object per second for scripts and GUIs.
#pragma once

#include "TraceScanner.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace kivctl
{

enum class ProgressMode { Auto, Tty, Json, None };

// Auto becomes Tty on a terminal and None otherwise.
ProgressMode ResolveProgressMode(ProgressMode mode);
bool ParseProgressMode(const std::string &text, ProgressMode *mode);

class Progress
{
  public:
    using Clock = std::chrono::steady_clock;

    // `op` is "read", "write" or "verify"; the byte counts cover the whole
    // run, `doneBytes` of it finished before this run began (a resume).
    Progress(ProgressMode mode, std::string op, int64_t totalBytes, int64_t doneBytes);

    // The library's counters from here on count for this run.
    void SetBaseline(const TraceCounts &counts);
    void AddBytes(int64_t n);
    void AddOwnRequest() { ++m_ownRequests; }
    void Tick(const TraceCounts &counts);
    void Finish(const TraceCounts &counts);

    double ElapsedSeconds() const;
    int64_t BytesThisRun() const { return m_bytes; }

  private:
    struct Figures {
        double percent, rate, avg, elapsed, sinceData;
        double eta; // < 0: unknown
        int64_t gaps, rerequests, resends, statusRequests;
    };
    Figures Compute(const TraceCounts &counts);
    void PrintTty(const Figures &f, bool last);
    void PrintJson(const Figures &f, bool last);

    ProgressMode m_mode;
    std::string m_op;
    int64_t m_total;
    int64_t m_doneBefore;
    int64_t m_bytes = 0;
    int64_t m_ownRequests = 0;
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
