// SPDX-License-Identifier: Apache-2.0
#include "Progress.h"

#include "Console.h"
#include "RateLog.h"
#include "platform/Stdio.h"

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

// Rounded by dividing, not by multiplying with 0.01, so that the double is
// the one nearest the decimal and prints as such (1.7, never
// 1.7000000000000002).
double Round(double v, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

std::string Printf(const char *format, double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// "18.0/64.0 MiB": both in the unit of the total.
std::string BytePair(int64_t done, int64_t total)
{
    const std::string t = FormatBytes(total);
    const size_t space = t.rfind(' ');
    const std::string unit = space == std::string::npos ? "" : t.substr(space + 1);
    double scale = 1;
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    for (int i = 0; i < 5; ++i) {
        scale *= 1024;
        if (unit == units[i]) {
            return Printf(i >= 2 ? "%.2f" : "%.1f", static_cast<double>(done) / scale) + "/" + t;
        }
    }
    return std::to_string(done) + "/" + t;
}

struct Field {
    std::string text;
    std::string shortText; // used when `text` does not fit; empty: none
};

// Seconds without data after which the rate field says "stalled". The
// widths kept for numbers below are those of a run of up to a few terabytes
// with up to 9999 of each event; a number beyond them widens its field.
constexpr double kStalledAfter = 2.0;

std::vector<Field> LineFields(const ProgressFigures &f)
{
    const bool write = f.op == "write";
    std::vector<Field> fields;
    const bool stalled = !f.done && f.sinceData >= kStalledAfter;
    fields.push_back({stalled ? "stalled " + Printf("%.0f s", std::floor(f.sinceData))
                              : Printf("%.1f MiB/s", f.rate / kMiB),
                      ""});
    fields.push_back({"ETA " + (f.eta < 0 ? std::string("unknown") : FormatDuration(f.eta)), ""});
    fields.push_back({(write ? "refused units " : "bad units ") + std::to_string(f.badUnits), ""});
    fields.push_back({"lost " + std::to_string(f.losses.lost), ""});
    fields.push_back({"late " + std::to_string(f.losses.late), ""});
    fields.push_back({"out of order " + std::to_string(f.losses.outOfOrder), ""});
    fields.push_back({"LBA " + (f.lba >= 0 ? std::to_string(f.lba) : std::string("-")), ""});
    fields.push_back({"avg " + Printf("%.1f MiB/s", f.avg / kMiB), ""});
    fields.push_back({"elapsed " + FormatDuration(f.elapsed), ""});
    fields.push_back({(write ? "last ack " : "last data ") + Printf("%.1f s", f.sinceData), ""});
    fields.push_back({"status requests " + std::to_string(f.statusRequests), ""});
    if (!write) {
        fields.push_back({"gaps " + std::to_string(f.gaps), ""});
    }
    // Last: its kinds make it long.
    const std::string total = std::to_string(f.recovered.Total());
    fields.push_back({"asked again " + f.recovered.Text(), "asked again " + total});
    return fields;
}

std::string LineHead(const ProgressFigures &f)
{
    return f.op + " " + BytePair(f.doneBytes, f.totalBytes) + " " + Printf("%.1f%%", f.percent);
}

// The figures with every number as wide as it will plausibly get in this
// run, so that the fields a line has room for do not change while the
// numbers grow.
ProgressFigures Widest(const ProgressFigures &f)
{
    const auto atLeast = [](int64_t v, int64_t floor) { return std::max(v, floor); };
    ProgressFigures w = f;
    w.doneBytes = f.totalBytes;
    w.percent = 100.0;
    w.rate = w.avg = std::max({f.rate, f.avg, 999.9 * kMiB});
    w.sinceData = std::max(f.sinceData, 99.9);
    w.done = true; // the rate, not "stalled": the wider of the two is taken below
    w.eta = w.elapsed = std::max({f.eta, f.elapsed, 9.0 * 3600 + 59 * 60 + 59});
    w.lba = atLeast(f.lba, 9'999'999'999);
    w.badUnits = atLeast(f.badUnits, 9'999);
    w.losses = {atLeast(f.losses.lost, 9'999), atLeast(f.losses.late, 9'999),
                atLeast(f.losses.outOfOrder, 9'999)};
    for (RecoveredLosses::Part &p : w.recovered.parts) {
        p.count = atLeast(p.count, 9'999);
    }
    w.statusRequests = atLeast(f.statusRequests, 9'999);
    w.gaps = atLeast(f.gaps, 9'999);
    return w;
}

std::string Padded(const std::string &text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

} // namespace

int64_t RecoveredLosses::Total() const
{
    int64_t n = 0;
    for (const Part &p : parts) {
        n += p.count;
    }
    return n;
}

std::string RecoveredLosses::Text() const
{
    std::string text = std::to_string(Total());
    if (Total() == 0 || parts.empty()) {
        return text;
    }
    text += " (";
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i > 0 ? ", " : "") + parts[i].name + " " + std::to_string(parts[i].count);
    }
    return text + ")";
}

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
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes) / 1024.0;
    int i = 0;
    while (v >= 1024.0 && i < 5) {
        v /= 1024.0;
        ++i;
    }
    return Printf(i >= 2 ? "%.2f" : "%.1f", v) + " " + units[i];
}

std::string FormatSeconds(double seconds)
{
    return Printf("%.1f s", seconds);
}

std::string FormatRate(int64_t bytes, double seconds)
{
    return Printf("%.1f MiB/s", seconds > 0 ? static_cast<double>(bytes) / kMiB / seconds : 0.0);
}

// Which fields a line shows depends on the terminal's width alone: each
// has the room of its widest plausible text, and takes it padded, so that
// neither the set of fields nor their places move while the numbers grow.
std::string FormatProgressLine(const ProgressFigures &f, int columns)
{
    const size_t limit = static_cast<size_t>(std::max(columns - 1, 10));
    const ProgressFigures widest = Widest(f);
    ProgressFigures stalled = widest;
    stalled.done = false;
    const std::vector<Field> wide = LineFields(widest);
    const std::vector<Field> wideStalled = LineFields(stalled);
    const std::vector<Field> fields = LineFields(f);
    std::string line = Padded(LineHead(f), LineHead(widest).size());
    if (line.size() > limit) {
        return LineHead(f).substr(0, limit);
    }
    size_t room = line.size();
    for (size_t i = 0; i < fields.size() && i < wide.size(); ++i) {
        const size_t width =
            std::max({wide[i].text.size(), wideStalled[i].text.size(), fields[i].text.size()});
        const size_t shortWidth = wide[i].shortText.size();
        if (room + 2 + width <= limit) {
            line += "  " + Padded(fields[i].text, width);
            room += 2 + width;
        } else if (!fields[i].shortText.empty() && room + 2 + shortWidth <= limit) {
            line += "  " + fields[i].shortText;
            break;
        } else {
            break; // what follows matters less
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line.size() > limit ? line.substr(0, limit) : line;
}

std::string FormatProgressJson(const ProgressFigures &f, const std::string &unit)
{
    nlohmann::json recovered = {{"total", f.recovered.Total()}};
    nlohmann::json j = {
        {"op", f.op},
        {"phase", f.phase},
        {"unit", unit},
        {"percent", Round(f.percent, 2)},
        {"bytes", f.doneBytes},
        {"bytes_this_run", f.bytesThisRun},
        {"total_bytes", f.totalBytes},
        {"mib_per_s", Round(f.rate / kMiB, 2)},
        {"avg_mib_per_s", Round(f.avg / kMiB, 2)},
        {"eta_s", f.eta < 0 ? nlohmann::json(nullptr) : nlohmann::json(Round(f.eta, 1))},
        {"elapsed_s", Round(f.elapsed, 2)},
        {"since_data_s", Round(f.sinceData, 2)},
        {"lba", f.lba < 0 ? nlohmann::json(nullptr) : nlohmann::json(f.lba)},
        {"bad_units", f.badUnits},
        {"status_requests", f.statusRequests},
        {"gaps", f.gaps},
        {"lost", f.losses.lost},
        {"late", f.losses.late},
        {"out_of_order", f.losses.outOfOrder},
        {"done", f.done},
    };
    for (const RecoveredLosses::Part &p : f.recovered.parts) {
        recovered[p.jsonName] = p.count;
        j[p.jsonName] = p.count; // also at the top, where they have always been
    }
    j["recovered"] = recovered;
    if (f.op == "write") {
        j["read_back_units"] = f.readBackUnits;
        j["rewritten_units"] = f.rewrittenUnits;
        j["unproven_units"] = f.unprovenUnits;
    }
    return j.dump();
}

Progress::Progress(ProgressMode mode, std::string op, int64_t totalBytes, int64_t doneBytes)
    : m_mode(ResolveProgressMode(mode)), m_op(std::move(op)), m_total(totalBytes),
      m_doneBefore(doneBytes)
{
    m_phase = m_op == "read" ? "reading" : m_op == "write" ? "writing" : "verifying";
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

ProgressFigures Progress::Figures(const TraceCounts &c)
{
    const Clock::time_point now = Clock::now();
    m_samples.emplace_back(now, m_bytes);
    while (m_samples.size() > 2 && now - m_samples[1].first >= kRateWindow) {
        m_samples.pop_front();
    }
    ProgressFigures f;
    f.op = m_op;
    f.phase = m_phase;
    f.elapsed = Seconds(now - m_start);
    f.sinceData = Seconds(now - (m_bytes > 0 ? m_lastData : m_start));
    const double window = Seconds(now - m_samples.front().first);
    // Over the last two seconds only, so that it falls to 0 in a stall.
    f.rate = window > 0 ? static_cast<double>(m_bytes - m_samples.front().second) / window : 0;
    f.avg = f.elapsed > 0 ? static_cast<double>(m_bytes) / f.elapsed : 0;
    f.totalBytes = m_total;
    f.bytesThisRun = m_bytes;
    f.doneBytes = std::min(m_total, m_doneBefore + m_bytes);
    f.percent =
        m_total > 0 ? 100.0 * static_cast<double>(f.doneBytes) / static_cast<double>(m_total) : 100;
    // From the first half second on: a short run would otherwise end before
    // it ever had one.
    f.eta =
        (f.elapsed >= 0.5 && f.avg > 0) ? static_cast<double>(m_total - f.doneBytes) / f.avg : -1;
    f.lba = m_lba;
    f.badUnits = m_badUnits;
    f.readBackUnits = m_readBack;
    f.rewrittenUnits = m_rewritten;
    f.unprovenUnits = m_unproven;
    // kivctl's own requests show in the trace as well (the first of them
    // as "s" when its address is the one sent last); what is left over are
    // the library's re-requests after gaps and its resends after silence.
    // A write's chunks each go to a new address, so there only the requests
    // sent again to the same address are losses.
    // The recovery timer's requests are sends and repeats too; they count
    // as a part of their own.
    const int64_t recovery = c.recoveryRequests - m_base.recoveryRequests;
    const int64_t recoverySends = c.recoverySends - m_base.recoverySends;
    const int64_t own = c.ownSends - m_base.ownSends;
    const int64_t ownRepeats = c.ownRepeats - m_base.ownRepeats;
    int64_t newAddress = (c.sends - m_base.sends) - (own - ownRepeats) - recoverySends;
    int64_t sameAddress = c.repeats - m_base.repeats - ownRepeats - (recovery - recoverySends);
    if (newAddress < 0) {
        sameAddress += newAddress;
        newAddress = 0;
    }
    if (m_op != "write") {
        f.recovered.parts.push_back({"re-requests", "rerequests", newAddress});
    }
    f.recovered.parts.push_back({"resends", "resends", std::max<int64_t>(sameAddress, 0)});
    f.recovered.parts.push_back(
        {"recovery requests", "recovery_requests", std::max<int64_t>(recovery, 0)});
    f.losses.lost = c.losses.lost - m_base.losses.lost;
    f.losses.late = c.losses.late - m_base.losses.late;
    f.losses.outOfOrder = c.losses.outOfOrder - m_base.losses.outOfOrder;
    f.gaps = c.gaps - m_base.gaps;
    f.statusRequests = c.statusRequests - m_base.statusRequests;
    return f;
}

void Progress::Tick(const TraceCounts &counts)
{
    if (m_rateLog != nullptr) {
        m_rateLog->Offer(ElapsedSeconds(), m_bytes);
    }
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
    Print(Figures(counts));
}

void Progress::Finish(const TraceCounts &counts, const std::string &phase)
{
    m_phase = phase;
    if (m_rateLog != nullptr) {
        m_rateLog->Close(ElapsedSeconds(), m_bytes);
    }
    if (m_mode != ProgressMode::Tty && m_mode != ProgressMode::Json) {
        return;
    }
    ProgressFigures f = Figures(counts);
    f.done = true;
    Print(f);
    if (m_mode == ProgressMode::Tty) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
}

void Progress::Print(const ProgressFigures &f)
{
    const std::string text = m_mode == ProgressMode::Tty
                                 ? "\r" + FormatProgressLine(f, os::TerminalColumns()) + "\033[K"
                                 : FormatProgressJson(f, m_unit) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace kivctl
