// The command line: CLI11 parses it into the commands' options.
#pragma once

namespace kivctl
{

// Parses and runs one command; returns its exit code or throws Failure.
int RunCli(int argc, char **argv);

} // namespace kivctl
