// SPDX-License-Identifier: Apache-2.0
#include "Cli.h"

#include "CommandTable.h"
#include "Commands.h"
#include "Console.h"
#include "Failure.h"
#include "KivLimits.h"
#include "KivSettings.h"
#include "Session.h"
#include "UnitRecord.h"
#include "UnknownWords.h"
#include "platform/Disk.h"

#include <iostream>

namespace kivctl
{
namespace
{

const char *const kFooter =
    R"(Exit codes: 0 success; 1 the unit reported an error or stopped answering;
2 usage (nothing was done); 3 no such unit, or no unit answered; 4 a local
file, the network stack or the library's open failed; 129, 130, 143
stopped by SIGHUP, SIGINT or SIGTERM (the map is saved first).

Examples:
  kivctl list
  kivctl read 192.168.1.20 --lba 0 --count 2048 -o unit.img
Every command has --help; man kivctl tells more.)";

const char *const kProgressHelp =
    "progress on standard error: auto (a line on a terminal, else none), tty, json (one object "
    "per second), none";

// kivctl's own options, with the help that both kivctl --help and the
// footer of every command that uses them show.
struct CommonHelp {
    // One bit of CommonUse, which CommonFooter tests against a command's mask.
    CommonUse use;
    const char *name;
    const char *value;
    std::string help;
};

// The order is fixed: BuildCli takes entries 0, 1 and 2 by index and binds them to traceFile,
// waitMs and recoveryMs. An entry moved here without changing BuildCli would store its value in
// the wrong field.
std::vector<CommonHelp> CommonHelps()
{
    return {
        {kUsesTrace, "--trace", "FILE", "write the library's trace to FILE (default: dropped)"},
        {kUsesWait, "--wait", "MS",
         "milliseconds to wait for the units' announcements (default 1500)"},
        {kUsesRecovery, "--recovery-ms", "MS",
         "the library's recovery timer: the least milliseconds it waits before it asks a unit "
         "again for lost data (0: off, the library's own behaviour; default: " +
             std::string(kivsettings::kRecoveryVariable) + ", else " +
             std::to_string(kDefaultRecoveryMs) + ")"},
    };
}

// Builds the part of a command's help that names kivctl's own options. The demo's mask, kUsesTrace
// | kUsesRecovery, is 5, so it gets the lines for --trace and --recovery-ms but not --wait. A mask
// of kUsesNone gives an empty string, without the heading.
std::string CommonFooter(unsigned use)
{
    std::string text;
    for (const CommonHelp &h : CommonHelps()) {
        if ((use & h.use) != 0) {
            text += std::string("\n  ") + h.name + " " + h.value + ": " + h.help;
        }
    }
    return text.empty() ? text
                        : "Options of kivctl itself, given before or after the command:" + text;
}

// Decimal, or hex with 0x. (A leading zero does not mean octal here: an LBA
// of 010 is ten.)
bool ParseNumber(const std::string &text, int64_t *out)
{
    // A bare "0x" is too short to count as hex, so it is read as decimal and fails at the x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    // The length limits keep v from wrapping before the range check below: 16 hex digits fill 64
    // bits exactly, and 19 decimal digits stay below 2^64. Leading zeros count towards the limit.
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
    // The upper half of the unsigned range is refused so that the cast cannot turn it negative:
    // 0x8000000000000000 fails, 0x7fffffffffffffff passes. A minus sign has already failed as a
    // non-digit, so results are 0 or more, and *out is untouched on failure.
    if (v > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

std::string JoinArgs(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string a = Printable(argv[i]);
        // Quotes keep the argument boundaries visible in the joined line: an empty argument shows
        // as '' and one with a space as 'my unit.img'.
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

// Standard output carries kivctl's own lines, and the library's trace is
// taken from it: "-" cannot mean it for the trace.
void CheckTraceFile(const std::string &traceFile)
{
    if (traceFile == "-") {
        throw Failure(kExitUsage, "--trace - is not supported: standard output carries kivctl's "
                                  "own lines; name a file for the trace");
    }
}

} // namespace

int64_t NumberOption(const std::string &text, const char *option)
{
    int64_t v = 0;
    if (!ParseNumber(text, &v)) {
        throw Failure(kExitUsage, std::string(option) +
                                      " takes a number (decimal, or hex with 0x), not \"" +
                                      Printable(text) + "\"");
    }
    return v;
}

void AddProgressOption(CLI::App &cmd, std::string *progress)
{
    cmd.add_option("--progress", *progress, kProgressHelp)
        ->check(CLI::IsMember({"auto", "tty", "json", "none"}));
}

void AddStallOption(CLI::App &cmd, int *stallSeconds)
{
    // Zero is outside the range, so the timeout cannot be switched off with it; the upper end is
    // one day.
    cmd.add_option("--stall-timeout", *stallSeconds,
                   "cancel when no data or status change came for this many seconds (default 60)")
        ->check(CLI::Range(1, 86400));
}

ProgressMode ProgressOption(const std::string &text)
{
    ProgressMode m = ProgressMode::Auto;
    ParseProgressMode(text, &m); // CLI11 has already checked the word
    return m;
}

bool ResumeOption(bool resume, const std::string &mapPath)
{
    // KindOf needs somewhere to put the size, which is not used here. The file is looked at when
    // resume is set, and any kind other than Missing keeps resume true, leaving an unusable map
    // for the caller to report.
    int64_t allocated = 0;
    if (resume && os::KindOf(mapPath, &allocated) == os::PathKind::Missing) {
        Note("no map " + mapPath + " to resume: starting afresh");
        return false;
    }
    return resume;
}

std::vector<CommandRun> BuildCli(CLI::App &app, CommonOptions &common)
{
    app.require_subcommand(1);
    // Lets a subcommand pass an option it does not know up to app, so "kivctl list --wait 500"
    // works. Subcommands copy this setting when they are created, so it must come before the loop
    // below.
    app.fallthrough();
    app.set_version_flag("--version", std::string("kivctl ") + KIVAPI_VERSION_TEXT);
    app.footer(kFooter);
    const std::vector<CommonHelp> helps = CommonHelps();
    app.add_option(helps[0].name, common.traceFile, helps[0].help);
    app.add_option(helps[1].name, common.waitMs, helps[1].help)->check(CLI::Range(0, 600000));
    // The range starts at 0, so the initial -1 in recoveryMs cannot be typed and keeps its meaning
    // of "not given".
    app.add_option(helps[2].name, common.recoveryMs, helps[2].help)
        ->check(CLI::Range(0, int(kivlimits::kRecoveryFloorMaxMs)));
    std::vector<CommandRun> runs;
    for (const Command *c = CommandsBegin(); c != CommandsEnd(); ++c) {
        CLI::App *cmd = app.add_subcommand(c->name, c->summary);
        std::string footer = c->footer != nullptr ? c->footer : "";
        const std::string inherited = CommonFooter(c->commonUse);
        // The blank line goes in when both parts have text; otherwise whichever part exists stands
        // alone.
        footer += footer.empty() || inherited.empty() ? inherited : "\n\n" + inherited;
        cmd->footer(footer);
        // One run is pushed per table row, with none skipped, because RunCli finds a command's run
        // by its row index. The footer is set first since a declare function may read it, as
        // DeclareConfig does.
        runs.push_back(c->declare(*cmd));
    }
    return runs;
}

int RunCli(int argc, char **argv)
{
    CLI::App app{"kivctl: the command-line host for KIV units", "kivctl"};
    // CLI11 keeps references to these fields from BuildCli on and fills them during parse, so
    // common must stay in place until then. The runs may likewise hold pointers to subcommands
    // that app owns.
    CommonOptions common;
    const std::vector<CommandRun> runs = BuildCli(app, common);
    CheckWords(app, argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version through this exception too. exit prints the text and
        // returns 0 for those; its various nonzero codes all become kExitUsage.
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    common.commandLine = JoinArgs(argc, argv);
    CheckTraceFile(common.traceFile);
    for (size_t i = 0; i < runs.size(); ++i) {
        if (app.got_subcommand(CommandsBegin()[i].name)) {
            return runs[i](common);
        }
    }
    return kExitUsage; // CLI11 requires one subcommand
}

} // namespace kivctl
