// SPDX-License-Identifier: Apache-2.0
// kivctl report: a read's map drawn as one self-contained HTML page (inline
// CSS and SVG, no script, nothing fetched): the map along the LBA range in
// the manner of ddrescueview, the throughput over time, and the summary.
#pragma once

#include "MapFile.h"
#include "RangeMap.h"
#include "RateLog.h"

#include <cstdint>
#include <string>

namespace kivctl
{

struct ReportInput {
    std::string mapName; // as the user named it
    MapHeader header;
    std::string currentTime; // when the map was saved last
    RangeMap units;
    RateLog rates;
    bool fromDdrescue = false; // a map of GNU ddrescue's own, without kivctl's header
};

// Reads what the report needs from a map file's text, kivctl's or one that
// GNU ddrescue wrote. False (and *error) when it is neither.
bool ParseReportInput(const std::string &text, ReportInput *in, std::string *error);

std::string RenderReport(const ReportInput &in);
// The units of areas GNU ddrescue failed to read and has yet to trim or
// scrape ('*' and '/'), which only a map of its own holds.
int64_t FailedUnfinished(const RangeMap &units);

// The colours of the three states, also used by the test of the page.
constexpr const char *kFinishedColour = "#1a9641";
constexpr const char *kBadColour = "#d7191c";
constexpr const char *kNotTriedColour = "#9e9e9e";

} // namespace kivctl
