// The report page: self-contained, the map's states where the map has them,
// and a unit's texts escaped.
#include "Report.h"

#include <gtest/gtest.h>
#include <regex>

namespace kivctl
{
namespace
{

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
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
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
    const std::string bar = html.substr(start, html.find("</svg>", start) - start);
    const std::regex rect(
        "<rect x=\"([0-9.]+)\" y=\"0\" width=\"([0-9.]+)\"[^>]*fill=\"(#[0-9a-f]+)\"");
    std::vector<std::tuple<double, double, std::string>> rects;
    for (auto it = std::sregex_iterator(bar.begin(), bar.end(), rect); it != std::sregex_iterator();
         ++it) {
        rects.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]);
    }
    ASSERT_EQ(rects.size(), 3u) << bar;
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
    in.units.Set(5'000'000, 1, kBad);
    const std::string html = RenderReport(in);
    for (const char *id : {"<svg id=\"bar\"", "<svg id=\"grid\""}) {
        const size_t start = html.find(id);
        const std::string svg = html.substr(start, html.find("</svg>", start) - start);
        EXPECT_NE(svg.find(kBadColour), std::string::npos) << id;
    }
}

} // namespace
} // namespace kivctl
