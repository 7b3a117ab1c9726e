// SPDX-License-Identifier: Apache-2.0
#include "Report.h"

#include "Progress.h"
#include "Summary.h"
#include "UnitRecord.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace kivctl
{
namespace
{

// The bar, the grid and the chart are equally wide: 64 columns of 15 pixels make 960, the same as
// kBarWidth and kChartWidth, so a change to one width needs the others to follow if the pictures
// are to stay aligned. The grid has at most 64 * 24 = 1536 cells, which also caps the rectangles
// in its SVG.
constexpr int kBarWidth = 960;
constexpr int kBarHeight = 40;
constexpr int kGridColumns = 64;
constexpr int kGridRows = 24;
constexpr int kCell = 15; // pixels, a one-pixel gap included
constexpr int kChartWidth = 960;
constexpr int kChartHeight = 220;

// A map file may come from anywhere: its texts (a unit's, a command line)
// show on the page as text, control characters as visible escapes.
std::string Escape(const std::string &text)
{
    std::string out;
    // Printable runs first, so the escapes it makes pass through the switch like other text. Each
    // character is looked at once, so an ampersand that a case wrote is not escaped again. Both
    // kinds of quote are replaced, which keeps the result usable inside an attribute value.
    for (const char c : Printable(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Gives a coordinate or a rate one decimal, so 137.142 becomes 137.1. snprintf cuts the text at
// the buffer's size rather than write past it.
std::string Num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// ddrescue's areas whose read failed, which it has yet to trim or scrape.
constexpr char kNonTrimmed = '*';
constexpr char kNonScraped = '/';

// Bad shows over not tried, and not tried over finished, so that a small
// bad area stays visible however many units one picture cell covers. An
// area ddrescue failed to read and has yet to trim or scrape shows as bad.
int Rank(char status)
{
    // The numbers are an order, not just labels: Slices keeps the highest one with std::max, and
    // Colour and RankName read the same three values. A status not listed here counts as 1, not
    // tried.
    return status == kBad || status == kNonTrimmed || status == kNonScraped ? 2
           : status == kFinished                                            ? 0
                                                                            : 1;
}

const char *Colour(int rank)
{
    // Any rank but 2 and 0 gets the not-tried colour. That includes the -1 which Slices leaves
    // where no run touches a slice, as in an empty map.
    return rank == 2 ? kBadColour : rank == 0 ? kFinishedColour : kNotTriedColour;
}

// The slices of the page's pictures: unit u of n lies in slice u * cells / n,
// so slice i holds units from ceil(i * n / cells) on. Computed without the
// product, which n near 2^63 (a byte count) would overflow.
int64_t SliceStart(int slice, int64_t n, int cells)
{
    // With n = 10 and cells = 4, whole and part are both 2, so slices 0 to 3 start at 0, 3, 5 and
    // 8. slice may equal cells: the result is then n, the end of the last slice, which SliceTitle
    // relies on. The product that remains is small, since slice is at most cells and part is below
    // it.
    const int64_t whole = n / cells, part = n % cells;
    return slice * whole + (slice * part + cells - 1) / cells;
}

// The last slice that starts at or before the unit.
int64_t SliceOf(int64_t unit, int64_t n, int cells)
{
    // A binary search, which works because the starts never decrease. mid is rounded up so that lo
    // = mid makes progress when two slices are left; rounded down, the loop would not end. For
    // unit 5 of 10 in 4 cells, slice 2 starts at 5, so lo becomes 2; slice 3 starts at 8, so hi
    // becomes 2.
    int lo = 0, hi = cells - 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (SliceStart(mid, n, cells) <= unit) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

// The worst state in each of `cells` slices of the run.
std::vector<int> Slices(const RangeMap &units, int cells)
{
    // -1 is below every rank, so the first run to touch a slice sets it. Bar and Grid pass no more
    // cells than there are units, so each slice of a map that isn't empty has at least one unit.
    std::vector<int> rank(static_cast<size_t>(cells), -1);
    const int64_t n = std::max<int64_t>(units.Size(), 1);
    for (const RangeMap::Run &r : units.Runs()) {
        // Only the slices of a run's first and last unit are looked up, so the work grows with
        // runs and slices, not with units. A slice that two runs share keeps the worse of their
        // ranks.
        const auto first = static_cast<int>(SliceOf(r.start, n, cells));
        const auto last = static_cast<int>(SliceOf(r.start + r.length - 1, n, cells));
        for (int i = first; i <= last && i < cells; ++i) {
            rank[static_cast<size_t>(i)] = std::max(rank[static_cast<size_t>(i)], Rank(r.status));
        }
    }
    return rank;
}

const char *RankName(int rank)
{
    return rank == 2 ? "bad" : rank == 0 ? "finished" : "not tried";
}

// The hover text of slices [from, to): their LBAs and their worst state.
std::string SliceTitle(const ReportInput &in, int from, int to, int cells, int rank)
{
    // `to` is exclusive, so the last LBA is the one before that slice's start. With the map at LBA
    // 100, 10 units and 4 cells, slice 1 holds units 3 and 4 and its title reads LBA 103 to 104.
    const int64_t n = std::max<int64_t>(in.units.Size(), 1);
    const int64_t first = in.header.lba + SliceStart(from, n, cells);
    const int64_t last = in.header.lba + SliceStart(to, n, cells) - 1;
    return "<title>LBA " + std::to_string(first) +
           (last > first ? " to " + std::to_string(last) : std::string()) + ": " + RankName(rank) +
           "</title>";
}

std::string Bar(const ReportInput &in)
{
    const RangeMap &units = in.units;
    // At most one slice per pixel, and no more slices than units. The lower bound of 1 gives an
    // empty map one slice and keeps the division for w below from dividing by zero.
    const int cells =
        static_cast<int>(std::min<int64_t>(kBarWidth, std::max<int64_t>(units.Size(), 1)));
    const std::vector<int> rank = Slices(units, cells);
    std::ostringstream svg;
    svg << "<svg id=\"bar\" width=\"" << kBarWidth << "\" height=\"" << kBarHeight
        << "\" role=\"img\" aria-label=\"the map along the LBA range\">";
    const double w = static_cast<double>(kBarWidth) / cells;
    for (int i = 0; i < cells;) {
        int j = i + 1;
        // Neighbouring slices of equal rank join into one rectangle, which keeps the page small.
        // Ranks 0, 0, 2 in three slices give a rectangle 640 pixels wide and one of 320. Positions
        // come from i * w, not from a running sum, so rounding doesn't build up.
        while (j < cells && rank[static_cast<size_t>(j)] == rank[static_cast<size_t>(i)]) {
            ++j;
        }
        svg << "<rect x=\"" << Num(i * w) << "\" y=\"0\" width=\"" << Num((j - i) * w)
            << "\" height=\"" << kBarHeight << "\" fill=\"" << Colour(rank[static_cast<size_t>(i)])
            << "\">" << SliceTitle(in, i, j, cells, rank[static_cast<size_t>(i)]) << "</rect>";
        i = j;
    }
    svg << "</svg>";
    return svg.str();
}

// *fewest and *most: how many units a cell holds.
std::string Grid(const ReportInput &in, int64_t *fewest, int64_t *most)
{
    const RangeMap &units = in.units;
    const int64_t n = std::max<int64_t>(units.Size(), 1);
    // A map smaller than the full grid gets one cell per unit. With 4000 units there are 1536
    // cells, and the two results are 4000 / 1536 rounded down and up: 2 and 3.
    const int cells = static_cast<int>(std::min<int64_t>(int64_t{kGridColumns} * kGridRows, n));
    *fewest = n / cells;
    *most = (n + cells - 1) / cells;
    const std::vector<int> rank = Slices(units, cells);
    // Rounded up so that a partly filled last row counts in the picture's height: 100 cells need 2
    // rows, the second holding 36.
    const int rows = (cells + kGridColumns - 1) / kGridColumns;
    std::ostringstream svg;
    svg << "<svg id=\"grid\" width=\"" << kGridColumns * kCell << "\" height=\"" << rows * kCell
        << "\" role=\"img\" aria-label=\"the map as a grid of cells, row by row\">";
    for (int i = 0; i < cells; ++i) {
        svg << "<rect x=\"" << (i % kGridColumns) * kCell << "\" y=\"" << (i / kGridColumns) * kCell
            << "\" width=\"" << kCell - 1 << "\" height=\"" << kCell - 1 << "\" fill=\""
            << Colour(rank[static_cast<size_t>(i)]) << "\">"
            << SliceTitle(in, i, i + 1, cells, rank[static_cast<size_t>(i)]) << "</rect>";
    }
    svg << "</svg>";
    return svg.str();
}

struct Point {
    double seconds; // on the time axis of all runs one after the other
    double mibPerSecond;
};

// Returns one list of points per run, so that Chart doesn't join the end of one run to the start
// of the next. Both results are set even for a log without runs, to 0.
std::vector<std::vector<Point>> RatePoints(const RateLog &log, double *totalSeconds, double *peak)
{
    std::vector<std::vector<Point>> lines;
    double offset = 0;
    *peak = 0;
    for (const RateLog::Run &run : log.Runs()) {
        std::vector<Point> line;
        for (size_t i = 1; i < run.samples.size(); ++i) {
            const RateLog::Sample &a = run.samples[i - 1];
            const RateLog::Sample &b = run.samples[i];
            const double dt = b.seconds - a.seconds;
            // Two samples at the same time, or out of order, give no rate; skipping them also
            // avoids a division by zero.
            if (dt <= 0) {
                continue;
            }
            const double rate = static_cast<double>(b.bytes - a.bytes) / dt / (1024.0 * 1024.0);
            // Both ends of an interval get its mean rate, so the line is drawn in steps. Samples
            // of 0, 100 and 250 MiB at 0, 1 and 2 seconds give the points (0, 100), (1, 100), (1,
            // 150) and (2, 150).
            line.push_back({offset + a.seconds, rate});
            line.push_back({offset + b.seconds, rate});
            *peak = std::max(*peak, rate);
        }
        if (!run.samples.empty()) {
            offset += run.samples.back().seconds;
        }
        lines.push_back(line);
    }
    *totalSeconds = offset;
    return lines;
}

std::string Chart(const RateLog &log)
{
    double total = 0, peak = 0;
    const std::vector<std::vector<Point>> lines = RatePoints(log, &total, &peak);
    // This return also keeps a zero total from reaching the division by total in the points below.
    if (total <= 0) {
        return "<p>No throughput was recorded in this map (it was written by ddrescue or an "
               "older kivctl, or the read lasted less than a second).</p>";
    }
    // A tenth of headroom keeps the peak off the upper edge. When every rate is 0 the scale
    // becomes 1, since top is a divisor below.
    const double top = peak > 0 ? peak * 1.1 : 1;
    const int left = 60, bottom = 30;
    const double w = kChartWidth - left - 10, h = kChartHeight - bottom - 10;
    std::ostringstream svg;
    svg << "<svg id=\"rate\" width=\"" << kChartWidth << "\" height=\"" << kChartHeight
        << "\" role=\"img\" aria-label=\"throughput over time\">";
    svg << "<line x1=\"" << left << "\" y1=\"10\" x2=\"" << left << "\" y2=\"" << 10 + h
        << "\" stroke=\"#444\"/><line x1=\"" << left << "\" y1=\"" << 10 + h << "\" x2=\""
        << left + w << "\" y2=\"" << 10 + h << "\" stroke=\"#444\"/>";
    svg << "<text x=\"" << left - 6 << "\" y=\"16\" text-anchor=\"end\">" << Num(top)
        << "</text><text x=\"" << left - 6 << "\" y=\"" << 10 + h
        << "\" text-anchor=\"end\">0</text>";
    svg << "<text x=\"" << left << "\" y=\"" << kChartHeight - 8 << "\">" << FormatDuration(0)
        << "</text><text x=\"" << left + w << "\" y=\"" << kChartHeight - 8
        << "\" text-anchor=\"end\">" << Escape(FormatDuration(total)) << "</text>";
    svg << "<text x=\"" << left + w / 2 << "\" y=\"" << kChartHeight - 8
        << "\" text-anchor=\"middle\">MiB/s over time (minutes:seconds), runs one after the "
           "other</text>";
    for (const std::vector<Point> &line : lines) {
        // A run with fewer than two samples has no interval, so there is nothing to draw for it.
        if (line.empty()) {
            continue;
        }
        svg << "<polyline fill=\"none\" stroke=\"#2c7bb6\" stroke-width=\"2\" points=\"";
        for (const Point &p : line) {
            // SVG's y grows downwards, so the height is subtracted from the axis at 10 + h = 190.
            // With a peak of 100, top is 110 and the peak lands at 190 - 100 / 110 * 180 = 26.4.
            svg << Num(left + p.seconds / total * w) << ","
                << Num(10 + h - p.mibPerSecond / top * h) << " ";
        }
        svg << "\"/>";
    }
    svg << "</svg>";
    return svg.str();
}

std::string Row(const std::string &name, const std::string &value)
{
    // Both texts are escaped here, so callers pass plain text; markup in a value would show
    // literally.
    return "<tr><th>" + Escape(name) + "</th><td>" + Escape(value) + "</td></tr>";
}

std::string SummaryTable(const ReportInput &in)
{
    const MapHeader &h = in.header;
    const int64_t us = h.unitSize;
    const auto units = [&](char status) {
        const int64_t n = in.units.Count(status);
        return std::to_string(n) + " units (" + FormatBytes(n * us) + ")";
    };
    // A run's last sample stands for its whole time and byte count, the same reading that
    // RatePoints uses to place runs one after the other. Adding up every sample would count the
    // same bytes repeatedly.
    double seconds = 0;
    int64_t bytes = 0;
    for (const RateLog::Run &r : in.rates.Runs()) {
        if (!r.samples.empty()) {
            seconds += r.samples.back().seconds;
            bytes += r.samples.back().bytes;
        }
    }
    std::string t = "<table>";
    t += Row("unit", in.fromDdrescue ? "not named (a map of GNU ddrescue)" : h.unitLine);
    t += Row("LBAs", std::to_string(h.lba) + " to " + std::to_string(h.lba + h.count - 1) + " (" +
                         std::to_string(h.count) + " units of " + std::to_string(us) + " bytes, " +
                         FormatBytes(h.count * us) + ")");
    t += Row("finished", units(kFinished));
    t += Row("bad", units(kBad));
    t += Row("not tried", units(kNotTried));
    // The row appears only when there are such units. They are not part of the bad row above,
    // although the pictures paint them in the bad colour.
    if (const int64_t failed = FailedUnfinished(in.units); failed > 0) {
        t += Row("failed, not yet trimmed or scraped",
                 std::to_string(failed) + " units (" + FormatBytes(failed * us) + ")");
    }
    if (!in.fromDdrescue) {
        t += Row("runs of the read", std::to_string(in.rates.Runs().size()));
    }
    if (seconds > 0) {
        t += Row("time reading",
                 FormatSeconds(seconds) + ", on average " + FormatRate(bytes, seconds));
    }
    t += Row("started", h.startTime);
    t += Row("map saved", in.currentTime);
    t += Row("command line", h.commandLine);
    t += Row("map positions",
             !in.fromDdrescue ? "bytes from LBA " + std::to_string(h.lba) + ", the run's first"
             : us == 512      ? "bytes from the device's start; LBAs of 512 bytes"
                              : "bytes from the device's start, not all in whole 512-byte "
                                "units: LBAs are bytes");
    return t + "</table>";
}

const char *FailedName(char status)
{
    // These are the states that Rank puts at 2. Keep the two in step, or a cell painted bad would
    // have no row in the table of bad ranges.
    switch (status) {
    case kBad:
        return "bad";
    case kNonTrimmed:
        return "failed, not trimmed";
    case kNonScraped:
        return "failed, not scraped";
    default:
        return nullptr;
    }
}

// Every run the read could not get, with its LBAs: ddrescue's failed
// states too, which a map of its own may hold.
std::string BadRangesTable(const ReportInput &in)
{
    const int64_t us = in.header.unitSize;
    std::string rows;
    for (const RangeMap::Run &r : in.units.Runs()) {
        const char *name = FailedName(r.status);
        if (name == nullptr) {
            continue;
        }
        // Run starts count from the map's first unit, so the header's LBA is added. A run at 20 of
        // length 5 in a map from LBA 1000 is listed as 1020 to 1024.
        const int64_t first = in.header.lba + r.start;
        rows += "<tr><td>" + std::to_string(first) + "</td><td>" +
                std::to_string(first + r.length - 1) + "</td><td>" + std::to_string(r.length) +
                "</td><td>" + Escape(FormatBytes(r.length * us)) + "</td><td>" + name +
                "</td></tr>";
    }
    if (rows.empty()) {
        return "<p>No bad units.</p>";
    }
    return "<table id=\"bad\"><tr><th>first LBA</th><th>last LBA</th><th>units</th><th>size</th>"
           "<th>state</th></tr>" +
           rows + "</table>";
}

// The selectors depend on names written elsewhere: the grid id in Grid, and the end and legend
// classes in RenderReport. The text goes into the page unescaped.
const char *const kStyle = R"(body{font-family:sans-serif;margin:24px;color:#222;background:#fff}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:24px 0 8px}
.end{font-size:18px;font-weight:bold;margin:4px 0 16px}
.legend span{display:inline-block;width:14px;height:14px;vertical-align:middle;margin:0 6px 0 16px}
table{border-collapse:collapse}th,td{text-align:left;padding:3px 12px 3px 0;vertical-align:top}
th{font-weight:normal;color:#555}svg{display:block}svg text{font-size:12px;fill:#333}
#grid{margin-top:12px})";

} // namespace

int64_t FailedUnfinished(const RangeMap &units)
{
    return units.Count(kNonTrimmed) + units.Count(kNonScraped);
}

bool ParseReportInput(const std::string &text, ReportInput *in, std::string *error)
{
    // The header decides which parser runs, and there is no second try with the other one, so
    // *error comes from the parser that fits the file's header.
    in->fromDdrescue = !HasKivctlHeader(text);
    const bool parsed = in->fromDdrescue
                            ? ParseDdrescueMapFile(text, &in->header, &in->units, error)
                            : ParseMapFile(text, &in->header, &in->units, error);
    if (!parsed) {
        return false;
    }
    // The rates and the save time are taken from the same text in a second pass, only once the map
    // itself has parsed.
    in->rates = RateLog::Parse(text);
    const std::string tag = "# Current time:";
    const size_t at = text.find(tag);
    if (at != std::string::npos) {
        // Without a newline after the tag, end is npos and the count is still larger than what
        // remains, so substr takes the text to its end.
        const size_t end = text.find('\n', at);
        in->currentTime = text.substr(at + tag.size(), end - at - tag.size());
        // If the value is only spaces, find_first_not_of gives npos and erase empties the string.
        in->currentTime.erase(0, in->currentTime.find_first_not_of(' '));
    }
    return true;
}

std::string RenderReport(const ReportInput &in)
{
    const RangeMap &u = in.units;
    // The counts decide, so a map with a single unit in another state is not complete.
    std::string word = u.Count(kFinished) == u.Size()
                           ? "complete"
                           : EndLine(EndWord::Incomplete, u, in.mapName, "bad units");
    if (const int64_t failed = FailedUnfinished(u); failed > 0) {
        // Before "see MAP": the units ddrescue has yet to trim or scrape.
        const size_t see = word.find("see ");
        word.insert(see, std::to_string(failed) + " failed units not yet trimmed or scraped, ");
    }
    int64_t fewest = 1, most = 1;
    // Drawn before the page is put together, because Grid also fills the two counts that the
    // sentence under it needs.
    const std::string grid = Grid(in, &fewest, &most);
    const std::string perCell =
        std::to_string(fewest) + (fewest == most ? "" : " or " + std::to_string(most));
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    html += "<title>kivctl report: " + Escape(in.mapName) + "</title><style>" + kStyle +
            "</style></head><body>\n";
    // A map of ddrescue's own names no unit, so its heading uses the file's name instead.
    html += in.fromDdrescue ? "<h1>Map of " + Escape(in.mapName) + "</h1>\n"
                            : "<h1>Read of " + Escape(in.header.unitLine) + "</h1>\n";
    html += "<p class=\"end\">" + Escape(word) + "</p>\n";
    html += "<h2>Map</h2>\n" + Bar(in) + "\n";
    html += "<p class=\"legend\">LBA " + std::to_string(in.header.lba) + " on the left, LBA " +
            std::to_string(in.header.lba + in.header.count - 1) + " on the right." +
            "<span style=\"background:" + kFinishedColour +
            "\"></span>finished<span style=\"background:" + kBadColour +
            "\"></span>bad<span style=\"background:" + kNotTriedColour +
            "\"></span>not tried</p>\n";
    html += grid + "\n<p>Each cell holds " + perCell + (most == 1 ? " unit" : " units") +
            ", row by row; a cell shows its worst state: bad over not tried over finished. "
            "Point at a cell or the bar to see its LBAs.</p>\n";
    html += "<h2>Bad LBA ranges</h2>\n" + BadRangesTable(in) + "\n";
    html += "<h2>Throughput</h2>\n" + Chart(in.rates) + "\n";
    html += "<h2>Summary</h2>\n" + SummaryTable(in) + "\n</body></html>\n";
    return html;
}

} // namespace kivctl
