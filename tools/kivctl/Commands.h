// SPDX-License-Identifier: Apache-2.0
// What the commands share: kivctl's own options, the options of the
// commands the demo runs too, and the pieces it runs them with on a session
// of its own. Each command opens what it needs, prints its results and
// returns the exit code, or throws Failure.
#pragma once

#include "Progress.h"
#include "UnitRecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kivctl
{

class Session;

struct CommonOptions {
    std::string traceFile;   // empty: the library's trace is dropped
    int waitMs = 1500;       // for the units' announcements
    int recoveryMs = -1;     // the library's recovery timer; -1: not given
    std::string commandLine; // for the map file's header
};

struct ReadOptions {
    std::string unit;
    int64_t lba = 0;
    int64_t count = 0;
    std::string output;
    int unitSize = 512;
    bool resume = false;
    // Replace an existing FILE that has no map; with --resume, take a map
    // whose unit has moved to another address.
    bool force = false;
    ProgressMode progress = ProgressMode::Auto;
    int stallSeconds = 60;
};

struct WriteOptions {
    std::string unit;
    int64_t lba = 0;
    std::string input;
    int unitSize = 512;
    bool verify = false;
    bool resume = false; // send only what FILE.wmap does not list as acknowledged
    bool force = false;  // with --resume: take a map whose unit moved to another address
    ProgressMode progress = ProgressMode::Auto;
    int stallSeconds = 60;
};

struct MapOptions {
    std::string unit;
    bool json = false;
    int stallSeconds = 60;
};

// The demo's body, which only a build with the simulated unit has.
int RunDemo(const CommonOptions &common, ProgressMode progress);

// The pieces.
struct ReadSummary {
    int64_t bytesThisRun = 0;
    double seconds = 0;
    std::string sha256; // empty unless the whole run is in the file
};
void PrintUnits(const std::vector<UnitView> &units, bool json);
// Images the run into options.output on the selected unit; prints its
// summary. Throws Failure for every outcome but full success.
ReadSummary ImageToFile(Session &session, const UnitView &unit, const ReadOptions &options,
                        const std::string &commandLine);
struct WriteSummary {
    int64_t bytes = 0;
    double seconds = 0;
    double verifySeconds = 0;
    std::string sha256;
};
WriteSummary WriteFromFile(Session &session, const UnitView &unit, const WriteOptions &options,
                           const std::string &commandLine);
void ShowSummaryMap(Session &session, const UnitView &unit, const MapOptions &options);

// "127.0.0.2 KIVSIM / Simulated KIV unit", for summaries and map headers.
std::string UnitLine(const UnitView &unit);

} // namespace kivctl
