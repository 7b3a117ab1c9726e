// The commands. Each Run* opens what it needs, prints its results and
// returns the exit code, or throws Failure; the demo uses the pieces in
// between on a session of its own.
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

struct ListOptions {
    bool json = false;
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

struct ConfigOptions {
    enum class Action { Show, SetAdapter, ClearAdapter };
    Action action = Action::Show;
    std::string address;
    bool json = false;
    bool force = false; // store an address that is not this machine's
};

struct ReportOptions {
    std::string map;    // FILE.map of a read
    std::string output; // the HTML file
    bool force = false; // replace an existing output
};

int RunList(const CommonOptions &common, const ListOptions &options);
int RunRead(const CommonOptions &common, const ReadOptions &options);
int RunWrite(const CommonOptions &common, const WriteOptions &options);
int RunMap(const CommonOptions &common, const MapOptions &options);
int RunConfig(const ConfigOptions &options);
int RunReport(const ReportOptions &options);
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
