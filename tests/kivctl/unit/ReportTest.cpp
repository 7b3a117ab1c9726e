// SPDX-License-Identifier: Apache-2.0
// The report page: self-contained, the map's states where the map has them,
// and a unit's texts escaped.
#include "Report.h"

#include <gtest/gtest.h>
#include <regex>

namespace kivctl
{
namespace
{

// Builds the run that most tests here render, some after changing it: 1000 units of 512 bytes,
// with 0 to 399 finished, 400 to 499 bad and 500 to 999 not tried. Positions in the map count from
// the run's start, so with the header's lba of 1000, unit 400 is LBA 1400. The unit line carries
// markup on purpose, for the escaping check.
ReportInput Input()
{
    ReportInput in;
    in.mapName = "img.map";
    in.header.unitLine = "127.0.0.2 <b>KIV</b> & co";
    in.header.lba = 1000;
    in.header.count = 1000;
    in.header.unitSize = 512;
    in.units = RangeMap(1000, kFinished);
    in.units.Set(400, 100, kBad);
    in.units.Set(500, 500, kNotTried);
    in.rates.StartRun("2026-01-02 03:04:05");
    in.rates.Close(2, int64_t{400} * 512);
    return in;
}

TEST(Report, IsOnePageWithNothingToFetch)
{
    const std::string html = RenderReport(Input());
    // With position 0, rfind can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    // The whole page is searched, not only its tags, so even a plain text or a namespace attribute
    // holding one of these strings fails the test.
    for (const char *outside :
         {"http:", "https:", "//", "src=", "href=", "<script", "@import", "url("}) {
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    }
    EXPECT_NE(html.find("127.0.0.2 &lt;b&gt;KIV&lt;/b&gt; &amp; co"), std::string::npos);
    EXPECT_EQ(html.find("<b>KIV"), std::string::npos);
    EXPECT_NE(html.find("incomplete (100 bad units, 500 not tried, see img.map)"),
              std::string::npos);
    EXPECT_NE(html.find("<svg id=\"rate\""), std::string::npos);
}

// The bar's rectangles, in order: finished, bad, not tried, in proportion.
TEST(Report, TheBarShowsEachStateWhereTheMapHasIt)
{
    const std::string html = RenderReport(Input());
    const size_t start = html.find("<svg id=\"bar\"");
    // Only the bar's own element is searched, since the page has other drawings whose rectangles
    // could match too.
    const std::string bar = html.substr(start, html.find("</svg>", start) - start);
    const std::regex rect(
        "<rect x=\"([0-9.]+)\" y=\"0\" width=\"([0-9.]+)\"[^>]*fill=\"(#[0-9a-f]+)\"");
    std::vector<std::tuple<double, double, std::string>> rects;
    for (auto it = std::sregex_iterator(bar.begin(), bar.end(), rect); it != std::sregex_iterator();
         ++it) {
        rects.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]);
    }
    ASSERT_EQ(rects.size(), 3u) << bar;
    // The bar is 960 wide for 1000 units: 400 finished units take 384, 100 bad ones 96 and 500
    // untried ones 480. The comparison is exact, so a change of the drawing's width or of its
    // rounding shows here.
    EXPECT_EQ(rects[0], std::make_tuple(0.0, 384.0, std::string(kFinishedColour)));
    EXPECT_EQ(rects[1], std::make_tuple(384.0, 96.0, std::string(kBadColour)));
    EXPECT_EQ(rects[2], std::make_tuple(480.0, 480.0, std::string(kNotTriedColour)));
}

// A single bad unit among millions still shows.
TEST(Report, ASmallBadAreaStaysVisible)
{
    ReportInput in = Input();
    in.header.count = 10'000'000;
    in.units = RangeMap(10'000'000, kFinished);
    // In strict proportion this unit would get about 0.0001 of the bar's 960, and in the grid it
    // shares a cell with some 6500 finished units. The loop below asks only that the bad colour
    // occurs in both drawings, not how wide it is.
    in.units.Set(5'000'000, 1, kBad);
    const std::string html = RenderReport(in);
    for (const char *id : {"<svg id=\"bar\"", "<svg id=\"grid\""}) {
        const size_t start = html.find(id);
        const std::string svg = html.substr(start, html.find("</svg>", start) - start);
        EXPECT_NE(svg.find(kBadColour), std::string::npos) << id;
    }
}

struct Cell {
    int64_t first, last; // LBAs
    std::string state;
    std::string colour;
};

// The grid's cells with their hover titles, in order.
std::vector<Cell> GridCells(const std::string &html)
{
    const size_t start = html.find("<svg id=\"grid\"");
    const std::string grid = html.substr(start, html.find("</svg>", start) - start);
    // The second address is optional, because a cell of a single unit is titled with one LBA. A
    // cell whose title has another form is skipped without a word, which the caller notices
    // through the number of cells.
    const std::regex rect("fill=\"(#[0-9a-f]+)\"><title>LBA ([0-9]+)(?: to ([0-9]+))?: "
                          "([a-z ]+)</title></rect>");
    std::vector<Cell> cells;
    for (auto it = std::sregex_iterator(grid.begin(), grid.end(), rect);
         it != std::sregex_iterator(); ++it) {
        const int64_t first = std::stoll((*it)[2]);
        const int64_t last = (*it)[3].matched ? std::stoll((*it)[3]) : first;
        cells.push_back({first, last, (*it)[4], (*it)[1]});
    }
    return cells;
}

// Every cell names its LBAs; the cells follow one another over the whole
// run, and a cell is bad exactly when a bad unit lies in it, whatever the
// run's size against the grid's 1536 cells.
TEST(Report, EachCellNamesItsLbasAndShowsTheirWorstState)
{
    struct Case {
        int64_t lba, count, badStart, badCount;
    };
    // The sizes lie below, at and just above 1536 cells, where a cell goes from one unit to
    // sometimes two, and then far beyond. In the last case the count is 2^61, so multiplying it by
    // 1536 would not fit in 64 bits; the cell limits have to be worked out without that product.
    for (const Case c :
         {Case{1000, 1000, 400, 100}, Case{0, 7, 6, 1}, Case{5, 1536, 0, 1}, Case{0, 1537, 1, 1},
          Case{0, 3000, 1998, 2}, Case{0, 3000, 2001, 1}, Case{7, 10'000'000, 6'510, 1},
          Case{int64_t{1} << 40, int64_t{1} << 61, int64_t{1} << 60, 1}}) {
        SCOPED_TRACE(c.count);
        ReportInput in = Input();
        in.header.lba = c.lba;
        in.header.count = c.count;
        in.units = RangeMap(c.count, kFinished);
        in.units.Set(c.badStart, c.badCount, kBad);
        const std::vector<Cell> cells = GridCells(RenderReport(in));
        // A run shorter than the grid gets one cell per unit, so 7 units give 7 cells.
        ASSERT_EQ(cells.size(), static_cast<size_t>(std::min<int64_t>(c.count, 1536)));
        int64_t next = c.lba;
        for (const Cell &cell : cells) {
            ASSERT_EQ(cell.first, next);
            ASSERT_GE(cell.last, cell.first);
            next = cell.last + 1;
            // Two closed ranges overlap when each starts no later than the other ends. In the
            // first case the bad range is LBA 1400 to 1499, and a cell touching either end counts
            // as bad.
            const bool holdsBad = cell.first <= c.lba + c.badStart + c.badCount - 1 &&
                                  cell.last >= c.lba + c.badStart;
            ASSERT_EQ(cell.state, holdsBad ? "bad" : "finished") << cell.first;
            ASSERT_EQ(cell.colour, holdsBad ? kBadColour : kFinishedColour) << cell.first;
        }
        EXPECT_EQ(next, c.lba + c.count);
    }
}

TEST(Report, ListsTheBadLbaRanges)
{
    ReportInput in = Input();
    // Set after the later range but listed first, since the table follows the addresses. Units 10
    // and 11 become LBA 1010 and 1011, and 2 x 512 bytes make 1.0 KiB. The 500 untried units get
    // no row.
    in.units.Set(10, 2, kBad);
    const std::string html = RenderReport(in);
    EXPECT_NE(html.find("<table id=\"bad\"><tr><th>first LBA</th><th>last LBA</th><th>units</th>"
                        "<th>size</th><th>state</th></tr>"
                        "<tr><td>1010</td><td>1011</td><td>2</td><td>1.0 KiB</td><td>bad</td>"
                        "</tr><tr><td>1400</td><td>1499</td><td>100</td><td>50.0 KiB</td>"
                        "<td>bad</td></tr></table>"),
              std::string::npos)
        << html;
    in.units = RangeMap(1000, kFinished);
    EXPECT_NE(RenderReport(in).find("<p>No bad units.</p>"), std::string::npos);
}

// One format on the time axis from its first label to its last.
TEST(Report, TheTimeAxisHasOneFormat)
{
    const std::string html = RenderReport(Input());
    const size_t start = html.find("<svg id=\"rate\"");
    const std::string chart = html.substr(start, html.find("</svg>", start) - start);
    // The rates were closed at 2, which must read 0:02 like the 0:00 before it, not as a number
    // with "s".
    EXPECT_NE(chart.find(">0:00</text>"), std::string::npos) << chart;
    EXPECT_NE(chart.find(">0:02</text>"), std::string::npos) << chart;
    EXPECT_EQ(chart.find(" s</text>"), std::string::npos) << chart;
}

// A map that ddrescue wrote itself: drawn from its own positions, its
// failed states listed.
TEST(Report, DrawsAMapThatDdrescueWrote)
{
    ReportInput in;
    in.mapName = "disk.map";
    std::string error;
    // The positions are bytes: 0x00100000 / 512 is LBA 2048. The first area covers 2048 and 2049,
    // the "*" area is 2050 and the "-" area 2051.
    ASSERT_TRUE(ParseReportInput("# Mapfile. Created by GNU ddrescue version 1.27\n"
                                 "# Command line: ddrescue /dev/sdb disk.img disk.map\n"
                                 "# current_pos  current_status  current_pass\n"
                                 "0x00000000     +               1\n"
                                 "0x00100000  0x00000400  +\n0x00100400  0x00000200  *\n"
                                 "0x00100600  0x00000200  -\n",
                                 &in, &error))
        << error;
    EXPECT_TRUE(in.fromDdrescue);
    const std::string html = RenderReport(in);
    EXPECT_NE(html.find("<h1>Map of disk.map</h1>"), std::string::npos);
    // The table keeps the two failed states apart, while the grid below draws both as bad.
    EXPECT_NE(html.find("<tr><td>2050</td><td>2050</td><td>1</td><td>512 bytes</td>"
                        "<td>failed, not trimmed</td></tr><tr><td>2051</td><td>2051</td><td>1</td>"
                        "<td>512 bytes</td><td>bad</td></tr>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<title>LBA 2048: finished</title>"), std::string::npos) << html;
    // The area ddrescue has yet to trim shows as bad, and the end line counts it.
    EXPECT_NE(html.find("fill=\"" + std::string(kBadColour) + "\"><title>LBA 2050: bad</title>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("incomplete (1 bad units, 1 failed units not yet trimmed or scraped, see "
                        "disk.map)"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("bytes from the device&#39;s start; LBAs of 512 bytes"), std::string::npos);
}

} // namespace
} // namespace kivctl
