#include "Cli.h"

#include "Commands.h"
#include "Failure.h"
#include "KivLimits.h"
#include "KivSettings.h"
#include "Session.h"
#include "UnitRecord.h"
#include "UnknownWords.h"

#include <CLI/CLI.hpp>
#include <iostream>

namespace kivctl
{
namespace
{

const char *const kInherited =
    "Options of kivctl itself, given before or after the command: --trace FILE (the library's "
    "trace; default: dropped), --wait MS (how long to wait for the units' announcements; default "
    "1500), --recovery-ms MS (the library's recovery timer; 0: off).";

const char *const kFooter =
    R"(Exit codes: 0 success; 1 the unit reported an error or stopped answering;
2 usage (nothing was done); 3 no such unit, or no unit answered; 4 a local
file, the network stack or the library's open failed; 129, 130, 143
stopped by SIGHUP, SIGINT or SIGTERM (the map is saved first).

Examples:
  kivctl list
  kivctl read 192.168.1.20 --lba 0 --count 2048 -o unit.img
Every command has --help; man kivctl tells more.)";

// The subcommands that talk to no unit have examples of their own.
const char *const kConfigFooter =
    R"(Exit codes: 0 success; 2 usage (nothing was done); 4 the setting could
not be read or stored.

Examples:
  kivctl config show
  kivctl config adapter 192.168.1.10
  kivctl config adapter --clear)";

const char *const kReportFooter =
    R"(Exit codes: 0 success; 2 usage (nothing was done); 4 a local file.

Examples:
  kivctl report unit.img.map -o unit.html
  kivctl report unit.img.map -o - > unit.html   (- writes the page to standard output))";

const char *const kProgressHelp =
    "progress on standard error: auto (a line on a terminal, else none), tty, json (one object "
    "per second), none";

// Decimal, or hex with 0x. (A leading zero does not mean octal here: an LBA
// of 010 is ten.)
bool ParseNumber(const std::string &text, int64_t *out)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    if (text.size() <= start || text.size() - start > (hex ? 16 : 19)) {
        return false;
    }
    uint64_t v = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        const int d = (c >= '0' && c <= '9')          ? c - '0'
                      : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                      : -1;
        if (d < 0) {
            return false;
        }
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

int64_t Number(const std::string &text, const char *option)
{
    int64_t v = 0;
    if (!ParseNumber(text, &v)) {
        throw Failure(kExitUsage, std::string(option) +
                                      " takes a number (decimal, or hex with 0x), not \"" +
                                      Printable(text) + "\"");
    }
    return v;
}

ProgressMode Mode(const std::string &text)
{
    ProgressMode m = ProgressMode::Auto;
    ParseProgressMode(text, &m); // CLI11 has already checked the word
    return m;
}

std::string JoinArgs(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string a = Printable(argv[i]);
        if (a.empty() || a.find(' ') != std::string::npos) {
            a.insert(0, 1, '\'').push_back('\'');
        }
        if (i > 0) {
            line += ' ';
        }
        line += a;
    }
    return line;
}

struct Parsed {
    CommonOptions common;
    ListOptions list;
    ReadOptions read;
    WriteOptions write;
    MapOptions map;
    ConfigOptions config;
    std::string readLba, readCount, writeLba;
    ReportOptions report;
    std::string readProgress = "auto", writeProgress = "auto", demoProgress = "auto";
    bool clear = false;
};

void AddProgressAndStall(CLI::App *cmd, std::string *progress, int *stall)
{
    cmd->add_option("--progress", *progress, kProgressHelp)
        ->check(CLI::IsMember({"auto", "tty", "json", "none"}));
    cmd->add_option("--stall-timeout", *stall,
                    "cancel when no data or status change came for this many seconds (default 60)")
        ->check(CLI::Range(1, 86400));
}

void AddRead(CLI::App &app, Parsed &p)
{
    CLI::App *cmd =
        app.add_subcommand("read", "image a run of units into a file, with a map and SHA-256");
    cmd->add_option("UNIT", p.read.unit, "unit index or address (see kivctl list)")->required();
    cmd->add_option("--lba", p.readLba, "first LBA of the run")->required();
    cmd->add_option("--count", p.readCount, "number of units to read")->required();
    cmd->add_option("-o,--output", p.read.output,
                    "image file; FILE.map and FILE.sha256 go beside it")
        ->required();
    cmd->add_option("--unit-size", p.read.unitSize, "bytes per unit: 512 (default) or 1")
        ->check(CLI::IsMember({512, 1}));
    cmd->add_flag("--resume", p.read.resume, "read only what FILE.map says is not finished");
    cmd->add_flag("--force", p.read.force,
                  "replace an existing FILE that has no map; with --resume, take a map whose "
                  "unit moved to another address");
    AddProgressAndStall(cmd, &p.readProgress, &p.read.stallSeconds);
    cmd->footer(kInherited);
}

void AddWrite(CLI::App &app, Parsed &p)
{
    CLI::App *cmd = app.add_subcommand(
        "write", "write a file to a run of units (destructive: what they held is overwritten)");
    cmd->add_option("UNIT", p.write.unit,
                    "the unit's address (see kivctl list); an index only when one unit answers")
        ->required();
    cmd->add_option("--lba", p.writeLba, "first LBA to write")->required();
    cmd->add_option("-i,--input", p.write.input, "file to write, a whole number of units")
        ->required();
    cmd->add_option("--unit-size", p.write.unitSize, "bytes per unit: 512 (default) or 1")
        ->check(CLI::IsMember({512, 1}));
    cmd->add_flag("--verify", p.write.verify, "read the run back and compare SHA-256");
    cmd->add_flag("--resume", p.write.resume,
                  "send only what FILE.wmap does not list as acknowledged");
    cmd->add_flag("--force", p.write.force,
                  "with --resume, take a map whose unit moved to another address");
    AddProgressAndStall(cmd, &p.writeProgress, &p.write.stallSeconds);
    cmd->footer(kInherited);
}

void AddReport(CLI::App &app, Parsed &p)
{
    CLI::App *cmd = app.add_subcommand(
        "report", "draw a read's map as one self-contained HTML page (no unit needed)");
    cmd->add_option("MAP", p.report.map, "the FILE.map of a read")->required();
    cmd->add_option("-o,--output", p.report.output, "the HTML file to write")->required();
    cmd->add_flag("--force", p.report.force, "replace an existing HTML file");
    cmd->footer(kReportFooter);
}

void AddConfig(CLI::App &app, Parsed &p)
{
    CLI::App *cmd = app.add_subcommand("config", "the adapter address the library binds to");
    cmd->require_subcommand(1);
    cmd->footer(kConfigFooter);
    CLI::App *adapter =
        cmd->add_subcommand("adapter", "set (IP) or clear (--clear) the adapter address");
    adapter->add_option("IP", p.config.address, "dotted IPv4 address of this machine's adapter");
    adapter->add_flag("--clear", p.clear, "remove the setting: bind to any local address");
    adapter->add_flag("--force", p.config.force,
                      "store IP even when it is not an address of this machine");
    CLI::App *show = cmd->add_subcommand("show", "show the adapter address and where it is stored");
    show->add_flag("--json", p.config.json, "as JSON");
    adapter->footer(kConfigFooter);
    show->footer(kConfigFooter);
}

void BuildApp(CLI::App &app, Parsed &p)
{
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", std::string("kivctl ") + KIVAPI_VERSION_TEXT);
    app.footer(kFooter);
    app.add_option("--trace", p.common.traceFile,
                   "write the library's trace to FILE (default: dropped)");
    app.add_option("--wait", p.common.waitMs,
                   "milliseconds to wait for the units' announcements (default 1500)")
        ->check(CLI::Range(0, 600000));
    app.add_option("--recovery-ms", p.common.recoveryMs,
                   "the library's recovery timer: the least milliseconds it waits before it "
                   "asks a unit again for lost data (0: off, the library's own behaviour; "
                   "default: " +
                       std::string(kivsettings::kRecoveryVariable) + ", else " +
                       std::to_string(kDefaultRecoveryMs) + ")")
        ->check(CLI::Range(0, int(kivlimits::kRecoveryFloorMaxMs)));
    CLI::App *list = app.add_subcommand("list", "list the units that answer");
    list->add_flag("--json", p.list.json, "as JSON");
    list->footer(kInherited);
    AddRead(app, p);
    AddWrite(app, p);
    CLI::App *map = app.add_subcommand("map", "show a unit's summary map");
    map->add_option("UNIT", p.map.unit, "unit index or address (see kivctl list)")->required();
    map->add_flag("--json", p.map.json, "as JSON");
    map->footer(kInherited);
    AddConfig(app, p);
    AddReport(app, p);
    CLI::App *demo =
        app.add_subcommand("demo", "image, write back and verify an embedded simulated unit");
    demo->add_option("--progress", p.demoProgress, kProgressHelp)
        ->check(CLI::IsMember({"auto", "tty", "json", "none"}));
    demo->footer("Options of kivctl itself: --trace FILE (the library's trace; default: dropped), "
                 "--recovery-ms MS (the library's recovery timer; 0: off).");
}

// Standard output carries kivctl's own lines, and the library's trace is
// taken from it: "-" cannot mean it for the trace.
void CheckTraceFile(const std::string &traceFile)
{
    if (traceFile == "-") {
        throw Failure(kExitUsage, "--trace - is not supported: standard output carries kivctl's "
                                  "own lines; name a file for the trace");
    }
}

int Dispatch(CLI::App &app, Parsed &p)
{
    CheckTraceFile(p.common.traceFile);
    if (app.got_subcommand("list")) {
        return RunList(p.common, p.list);
    }
    if (app.got_subcommand("read")) {
        p.read.lba = Number(p.readLba, "--lba");
        p.read.count = Number(p.readCount, "--count");
        p.read.progress = Mode(p.readProgress);
        return RunRead(p.common, p.read);
    }
    if (app.got_subcommand("write")) {
        p.write.lba = Number(p.writeLba, "--lba");
        p.write.progress = Mode(p.writeProgress);
        return RunWrite(p.common, p.write);
    }
    if (app.got_subcommand("map")) {
        return RunMap(p.common, p.map);
    }
    if (app.got_subcommand("report")) {
        return RunReport(p.report);
    }
    if (app.got_subcommand("demo")) {
        return RunDemo(p.common, Mode(p.demoProgress));
    }
    CLI::App *config = app.get_subcommand("config");
    if (config->got_subcommand("adapter")) {
        if (p.clear == !p.config.address.empty()) {
            throw Failure(kExitUsage, "config adapter takes either an IP address or --clear");
        }
        p.config.action =
            p.clear ? ConfigOptions::Action::ClearAdapter : ConfigOptions::Action::SetAdapter;
    }
    return RunConfig(p.config);
}

} // namespace

int RunCli(int argc, char **argv)
{
    CLI::App app{"kivctl: the command-line host for KIV units", "kivctl"};
    Parsed p;
    BuildApp(app, p);
    CheckWords(app, argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    p.common.commandLine = JoinArgs(argc, argv);
    return Dispatch(app, p);
}

} // namespace kivctl
