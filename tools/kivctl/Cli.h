// SPDX-License-Identifier: Apache-2.0
// The command line: CLI11 parses it into the options of the commands that
// the command table lists.
#pragma once

#include "CommandTable.h"

#include <vector>

namespace kivctl
{

struct CommonOptions;

// Declares kivctl's own options and every command of the table on app;
// the runs are in the table's order. For the help and its checks too.
std::vector<CommandRun> BuildCli(CLI::App &app, CommonOptions &common);

// Parses and runs one command; returns its exit code or throws Failure.
int RunCli(int argc, char **argv);

} // namespace kivctl
