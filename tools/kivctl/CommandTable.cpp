// SPDX-License-Identifier: Apache-2.0
// The table of kivctl's commands. Plain data of literals and function
// pointers, so it is ready before any code runs.
#include "CommandTable.h"

#include <iterator>

namespace kivctl
{

// Each defined in its command's file; only the table names them.
CommandRun DeclareList(CLI::App &cmd);
CommandRun DeclareRead(CLI::App &cmd);
CommandRun DeclareWrite(CLI::App &cmd);
CommandRun DeclareMap(CLI::App &cmd);
CommandRun DeclareConfig(CLI::App &cmd);
CommandRun DeclareReport(CLI::App &cmd);
CommandRun DeclareDemo(CLI::App &cmd);

namespace
{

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

const Command kCommands[] = {
    {"list", "list the units that answer", DeclareList, kUsesAll, nullptr},
    {"read", "image a run of units into a file, with a map and SHA-256", DeclareRead, kUsesAll,
     nullptr},
    {"write", "write a file to a run of units (destructive: what they held is overwritten)",
     DeclareWrite, kUsesAll, nullptr},
    {"map", "show a unit's summary map", DeclareMap, kUsesAll, nullptr},
    {"config", "the adapter address the library binds to", DeclareConfig, kUsesNone, kConfigFooter},
    {"report", "draw a read's map as one self-contained HTML page (no unit needed)", DeclareReport,
     kUsesNone, kReportFooter},
    {"demo", "image, write back and verify an embedded simulated unit", DeclareDemo,
     kUsesTrace | kUsesRecovery, nullptr},
};

} // namespace

const Command *CommandsBegin()
{
    return std::begin(kCommands);
}

const Command *CommandsEnd()
{
    return std::end(kCommands);
}

} // namespace kivctl
