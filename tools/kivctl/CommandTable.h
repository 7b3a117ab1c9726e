// SPDX-License-Identifier: Apache-2.0
// kivctl's commands, one row each. A command's file declares its options on
// the subcommand CLI11 made for it and hands back how it runs; the command
// line, the help and the checks of the man page and the README all walk
// this one table, so a new command is its file and its row.
#pragma once

#include "Progress.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace kivctl
{

struct CommonOptions;

// Converts what CLI11 parsed into the command's options (a bad value throws
// Failure with kExitUsage) and runs it; returns its exit code or throws.
using CommandRun = std::function<int(const CommonOptions &common)>;

// The options of kivctl itself that a command's help names; they are
// accepted with every command, and these are the ones it uses.
enum CommonUse : unsigned {
    kUsesNone = 0,
    kUsesTrace = 1,
    kUsesWait = 2,
    kUsesRecovery = 4,
    kUsesAll = kUsesTrace | kUsesWait | kUsesRecovery,
};

struct Command {
    const char *name;
    const char *summary;
    // Declares the options (and any subcommands) on cmd, which outlives the
    // returned run.
    CommandRun (*declare)(CLI::App &cmd);
    unsigned commonUse;
    const char *footer; // the command's own exit codes and examples; nullptr: kivctl's
};

// The table, in the order the help lists the commands.
const Command *CommandsBegin();
const Command *CommandsEnd();

// Shared by the commands that take them.
int64_t NumberOption(const std::string &text, const char *option);
void AddProgressOption(CLI::App &cmd, std::string *progress);
void AddStallOption(CLI::App &cmd, int *stallSeconds);
ProgressMode ProgressOption(const std::string &text);
// --resume without a map starts afresh, so that a loop of resumes can begin
// with its first run: false, said once, when `resume` names a missing map.
bool ResumeOption(bool resume, const std::string &mapPath);

} // namespace kivctl
