// SPDX-License-Identifier: Apache-2.0
// The library's trace: printf-formatted text, one piece per call, to standard
// output or where KIVAPI_TRACE says ("off": nowhere; "debug" on Windows: the
// system's debug output; a path: appended to that file). "%I64d", "%I64X"
// and "%016I64X" take 64-bit arguments on every OS.
#pragma once

#include <cstddef>

// The compiler checks each format against its arguments where its printf
// checker knows the I64 modifier: MinGW's ms_printf, so the Windows build
// checks every call. GCC on Linux would read "%I64d" as glibc's I flag and a
// width of 64, and warn on every 64-bit argument.
#if defined(__MINGW32__)
#define KIV_TRACE_FORMAT(fmtIndex, firstArg) __attribute__((format(ms_printf, fmtIndex, firstArg)))
#else
#define KIV_TRACE_FORMAT(fmtIndex, firstArg)
#endif

void TracePrintf(const char *fmt, ...) KIV_TRACE_FORMAT(1, 2);

// Test seam: while a sink is set, the trace goes to it instead of stdout.
using TraceSink = void (*)(const char *text, size_t len, void *ctx);
void TraceSetSink(TraceSink sink, void *ctx);

// Reads KIVAPI_TRACE again and sends the trace where it now says; Open does
// this first. A file named before is closed, and a file named now is opened
// again, so a file moved away meanwhile starts anew.
void TraceReadSetting();

// Test seam: back to the state before the first call, so that the next call
// reads the setting as the first call of a process does.
void TraceForgetSettingForTest();
