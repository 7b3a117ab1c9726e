// SPDX-License-Identifier: Apache-2.0
// kivctl's own output. Results (tables, JSON, summaries) go to the real
// standard output, kept on a duplicate of fd 1 because fd 1 itself carries
// the library's trace; messages and progress go to standard error.
#pragma once

#include <string>

namespace kivctl
{

// Takes the duplicate of the real standard output; call before the trace is
// redirected.
void ConsoleInit();
void Out(const std::string &text);
void OutFlush();
// One message line on standard error, "kivctl: " in front.
void Note(const std::string &line);
bool StderrIsTerminal();

} // namespace kivctl
