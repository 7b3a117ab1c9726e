// SPDX-License-Identifier: Apache-2.0
// kivctl report: draws a read's map as one HTML page.
#include "CommandTable.h"
#include "Commands.h"
#include "Console.h"
#include "DurableFile.h"
#include "Failure.h"
#include "Report.h"
#include "platform/Disk.h"

namespace kivctl
{

namespace
{

struct ReportOptions {
    std::string map;    // FILE.map of a read
    std::string output; // the HTML file
    bool force = false; // replace an existing output
};

// `notMapOf` ends the message for a file that is no map the report reads.
ReportInput LoadMap(const ReportOptions &o, const char *notMapOf)
{
    std::string text, error;
    if (!ReadSmallFile(o.map, &text, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + o.map + ": " + error);
    }
    ReportInput in;
    in.mapName = o.map;
    if (!ParseReportInput(text, &in, &error)) {
        throw Failure(kExitUsage, o.map + " is not a map of " + notMapOf + ": " + error);
    }
    return in;
}

// "-o -": the page goes to standard output, which nothing else uses here.
int ReportToStdout(const ReportOptions &o)
{
    Out(RenderReport(LoadMap(o, "kivctl read")));
    OutFlush();
    return kExitOk;
}

int RunReport(const ReportOptions &o)
{
    if (o.output == "-") {
        return ReportToStdout(o);
    }
    int64_t allocated = 0;
    const os::PathKind kind = os::KindOf(o.output, &allocated);
    if (kind != os::PathKind::Missing && kind != os::PathKind::Regular) {
        throw Failure(kExitUsage, "-o " + o.output + " is not a regular file; name an HTML file");
    }
    if (kind == os::PathKind::Regular && !o.force) {
        throw Failure(kExitUsage, o.output + " exists: add --force to replace it, or choose "
                                             "another name");
    }
    const ReportInput in = LoadMap(o, "kivctl read or GNU ddrescue");
    std::string error;
    if (!WriteFileDurably(o.output, RenderReport(in), &error)) {
        throw Failure(kExitLocalIo, "cannot write " + o.output + ": " + error);
    }
    const int64_t failed = FailedUnfinished(in.units);
    Out("report " + o.output + ": " + std::to_string(in.units.Count(kFinished)) +
        " units finished, " + std::to_string(in.units.Count(kBad)) + " bad, " +
        std::to_string(in.units.Count(kNotTried)) + " not tried" +
        (failed > 0 ? ", " + std::to_string(failed) + " failed, not yet trimmed or scraped" : "") +
        "\n");
    OutFlush();
    return kExitOk;
}

} // namespace

CommandRun DeclareReport(CLI::App &cmd)
{
    auto o = std::make_shared<ReportOptions>();
    cmd.add_option("MAP", o->map, "the FILE.map of a read")->required();
    cmd.add_option("-o,--output", o->output, "the HTML file to write")->required();
    cmd.add_flag("--force", o->force, "replace an existing HTML file");
    return [o](const CommonOptions &) { return RunReport(*o); };
}

} // namespace kivctl
