// SPDX-License-Identifier: Apache-2.0
// kivctl's own standard output and the capture of the library's trace.
// The library prints its trace to fd 1; kivctl keeps the real standard
// output on a duplicate for its tables and JSON and points fd 1 at a pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kivctl::os
{

// A stream on a duplicate of fd 1, taken before the trace is redirected.
FILE *OpenConsoleOut();
bool IsTerminal(FILE *f);
// The width of the terminal on standard error, in columns; 80 when it
// cannot be told.
int TerminalColumns();

struct StdoutPipe {
    int readFd = -1;  // the trace comes out here
    int savedFd = -1; // fd 1 as it was
};

// Points fd 1 at a new pipe. False (and *error) when it cannot.
bool RedirectStdout(StdoutPipe *pipe, std::string *error);
// Puts fd 1 back; this closes the pipe's write side, so the reader sees its end.
void RestoreStdout(StdoutPipe *pipe);
// Bytes read (> 0), 0 at the end of the pipe, -1 on error.
int64_t ReadPipe(int fd, void *buf, size_t len);
void ClosePipe(int fd);

} // namespace kivctl::os
