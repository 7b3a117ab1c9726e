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

// "-o -": the page goes to standard output, which nothing else uses here.
int ReportToStdout(const ReportOptions &o)
{
    std::string text, error;
    if (!ReadSmallFile(o.map, &text, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + o.map + ": " + error);
    }
    ReportInput in;
    in.mapName = o.map;
    if (!ParseReportInput(text, &in, &error)) {
        throw Failure(kExitUsage, o.map + " is not a map of kivctl read: " + error);
    }
    Out(RenderReport(in));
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
    std::string text, error;
    if (!ReadSmallFile(o.map, &text, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + o.map + ": " + error);
    }
    ReportInput in;
    in.mapName = o.map;
    if (!ParseReportInput(text, &in, &error)) {
        throw Failure(kExitUsage, o.map + " is not a map of kivctl read or GNU ddrescue: " + error);
    }
    if (!WriteFileDurably(o.output, RenderReport(in), &error)) {
        throw Failure(kExitLocalIo, "cannot write " + o.output + ": " + error);
    }
    // A map of ddrescue's may hold areas it failed to read and has yet to
    // trim or scrape.
    const int64_t failed = in.units.Count('*') + in.units.Count('/');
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
