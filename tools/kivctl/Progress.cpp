/*
 * Turns the byte count and trace counters of one run into figures on standard error. AddBytes and
 * AddOwnRequest feed the running totals, SetBaseline fixes the counter values that later ones are
 * measured against, and Tick and Finish both go through Compute before printing. Compute also
 * appends a sample to the rate history, so it changes state and runs only when something is about
 * to be printed. Nothing here locks, so calls on one Progress must not overlap. The Format
 * functions keep no state.
 */
#include "Progress.h"

#include "Console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace kivctl
{
namespace
{

constexpr double kMiB = 1024.0 * 1024.0;
constexpr auto kTtyInterval = std::chrono::milliseconds(250);
constexpr auto kJsonInterval = std::chrono::seconds(1);
constexpr auto kRateWindow = std::chrono::seconds(2);

double Seconds(Progress::Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Rounds to the nearest multiple of unit: 12.3456 with unit 0.01 gives 1235 steps, so 12.35.
double Round(double v, double unit)
{
    return std::round(v / unit) * unit;
}

} // namespace

ProgressMode ResolveProgressMode(ProgressMode mode)
{
    if (mode != ProgressMode::Auto) {
        return mode;
    }
    return StderrIsTerminal() ? ProgressMode::Tty : ProgressMode::None;
}

// Matches the exact lower-case words. On false, *mode keeps the value it had.
bool ParseProgressMode(const std::string &text, ProgressMode *mode)
{
    if (text == "auto") {
        *mode = ProgressMode::Auto;
    } else if (text == "tty") {
        *mode = ProgressMode::Tty;
    } else if (text == "json") {
        *mode = ProgressMode::Json;
    } else if (text == "none") {
        *mode = ProgressMode::None;
    } else {
        return false;
    }
    return true;
}

// Rounds to whole seconds before splitting, so 59.6 becomes 60 and prints as 1:00, never 0:60.
// 3725 prints as 1:02:05, and a negative time as 0:00.
std::string FormatDuration(double seconds)
{
    const auto s = static_cast<int64_t>(std::llround(seconds < 0 ? 0 : seconds));
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    }
    return buf;
}

std::string FormatBytes(int64_t bytes)
{
    char buf[32];
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%lld bytes", static_cast<long long>(bytes));
    } else if (b < kMiB) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", b / 1024.0);
    } else if (b < 1024.0 * kMiB) {
        std::snprintf(buf, sizeof buf, "%.1f MiB", b / kMiB);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f GiB", b / kMiB / 1024.0);
    }
    return buf;
}

std::string FormatSeconds(double seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return buf;
}

// A run of no measurable length gives 0.0 MiB/s instead of dividing by zero.
std::string FormatRate(int64_t bytes, double seconds)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB/s",
                  seconds > 0 ? static_cast<double>(bytes) / kMiB / seconds : 0.0);
    return buf;
}

Progress::Progress(ProgressMode mode, std::string op, int64_t totalBytes, int64_t doneBytes)
    : m_mode(ResolveProgressMode(mode)), m_op(std::move(op)), m_total(totalBytes),
      m_doneBefore(doneBytes)
{
    // The first sample stands for zero bytes at the start, so the first Compute already has an
    // earlier point to measure from.
    m_samples.emplace_back(m_start, 0);
}

// Call this before the run sends its first request. A send already inside the baseline would be
// missing from the difference but still be subtracted as an own request.
void Progress::SetBaseline(const TraceCounts &counts)
{
    m_base = counts;
}

// Zero or negative amounts are ignored, so they cannot reset the time since the last data.
void Progress::AddBytes(int64_t n)
{
    if (n > 0) {
        m_bytes += n;
        m_lastData = Clock::now();
    }
}

double Progress::ElapsedSeconds() const
{
    return Seconds(Clock::now() - m_start);
}

Progress::Figures Progress::Compute(const TraceCounts &c)
{
    const Clock::time_point now = Clock::now();
    m_samples.emplace_back(now, m_bytes);
    // Drops the oldest sample once the next one is itself two seconds old. With samples at 0, 1, 2
    // and 3 s and now at 3 s, the one at 0 goes and the rate covers 1 to 3 s. Two samples are kept
    // at least, so a long pause between calls still leaves a start point.
    while (m_samples.size() > 2 && now - m_samples[1].first >= kRateWindow) {
        m_samples.pop_front();
    }
    Figures f{};
    f.elapsed = Seconds(now - m_start);
    // Before any data has arrived, the wait is counted from the start of the run.
    f.sinceData = Seconds(now - (m_bytes > 0 ? m_lastData : m_start));
    const double window = Seconds(now - m_samples.front().first);
    f.rate = window > 0 ? static_cast<double>(m_bytes - m_samples.front().second) / window : 0;
    f.avg = f.elapsed > 0 ? static_cast<double>(m_bytes) / f.elapsed : 0;
    // Capped at the total so that the percentage stays at 100 or below and the remaining bytes
    // used for the ETA cannot go negative.
    const int64_t done = std::min(m_total, m_doneBefore + m_bytes);
    f.percent =
        m_total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(m_total) : 100;
    // The ETA uses this run's average, not the two-second rate, which would make it jump. In the
    // first second, or without data, it is -1 for unknown.
    f.eta = (f.elapsed >= 1.0 && f.avg > 0) ? static_cast<double>(m_total - done) / f.avg : -1;
    // kivctl's own requests show in the trace as well; what is left over are
    // the library's re-requests after gaps and its resends after silence.
    int64_t newAddress = (c.sends - m_base.sends) - m_ownRequests;
    int64_t sameAddress = c.repeats - m_base.repeats;
    // More own requests than counted sends means the surplus sits among the repeats, so it is
    // taken off there. With 3 sends, 5 own requests and 4 repeats, newAddress is -2 and 2 resends
    // remain.
    if (newAddress < 0) {
        sameAddress += newAddress;
        newAddress = 0;
    }
    f.gaps = c.gaps - m_base.gaps;
    f.rerequests = m_op == "write" ? 0 : newAddress;
    f.resends = std::max<int64_t>(sameAddress, 0);
    f.statusRequests = c.statusRequests - m_base.statusRequests;
    return f;
}

// Cheap to call from a tight loop: until the interval has passed it returns before Compute. The
// mode was resolved in the constructor, so Auto does not occur here.
void Progress::Tick(const TraceCounts &counts)
{
    if (m_mode != ProgressMode::Tty && m_mode != ProgressMode::Json) {
        return;
    }
    const Clock::time_point now = Clock::now();
    const auto interval = m_mode == ProgressMode::Tty ? Clock::duration(kTtyInterval)
                                                      : Clock::duration(kJsonInterval);
    if (now - m_lastPrint < interval) {
        return;
    }
    m_lastPrint = now;
    const Figures f = Compute(counts);
    m_mode == ProgressMode::Tty ? PrintTty(f, false) : PrintJson(f, false);
}

// Ignores the print interval, so the closing figures appear even right after a Tick.
void Progress::Finish(const TraceCounts &counts)
{
    if (m_mode != ProgressMode::Tty && m_mode != ProgressMode::Json) {
        return;
    }
    const Figures f = Compute(counts);
    m_mode == ProgressMode::Tty ? PrintTty(f, true) : PrintJson(f, true);
}

void Progress::PrintTty(const Figures &f, bool last)
{
    const std::string eta = f.eta < 0 ? "unknown" : FormatDuration(f.eta);
    // The carriage return overwrites the previous line and the escape sequence clears what a
    // longer one left behind. Only the last line ends in a newline, so later output starts on a
    // fresh row.
    std::fprintf(stderr,
                 "\r%s %5.1f%%  %6.1f MiB/s  avg %6.1f MiB/s  ETA %s  elapsed %s  last data %.1fs"
                 "  gaps %lld  re-requests %lld  resends %lld  status %lld\033[K%s",
                 m_op.c_str(), f.percent, f.rate / kMiB, f.avg / kMiB, eta.c_str(),
                 FormatDuration(f.elapsed).c_str(), f.sinceData, static_cast<long long>(f.gaps),
                 static_cast<long long>(f.rerequests), static_cast<long long>(f.resends),
                 static_cast<long long>(f.statusRequests), last ? "\n" : "");
    std::fflush(stderr);
}

// An unknown ETA is written as null, and "done" is true only in the object that Finish prints.
void Progress::PrintJson(const Figures &f, bool last)
{
    nlohmann::json j = {
        {"op", m_op},
        {"percent", Round(f.percent, 0.01)},
        {"bytes", m_doneBefore + m_bytes},
        {"bytes_this_run", m_bytes},
        {"total_bytes", m_total},
        {"mib_per_s", Round(f.rate / kMiB, 0.01)},
        {"avg_mib_per_s", Round(f.avg / kMiB, 0.01)},
        {"eta_s", f.eta < 0 ? nlohmann::json(nullptr) : nlohmann::json(Round(f.eta, 0.1))},
        {"elapsed_s", Round(f.elapsed, 0.01)},
        {"since_data_s", Round(f.sinceData, 0.01)},
        {"gaps", f.gaps},
        {"rerequests", f.rerequests},
        {"resends", f.resends},
        {"status_requests", f.statusRequests},
        {"done", last},
    };
    const std::string line = j.dump() + "\n";
    // The object and its newline go out in one call, followed by a flush, so a reader on a pipe
    // gets whole lines promptly.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace kivctl
