// The library's trace: printf-formatted text, one piece per call, to standard
// output or where KIVAPI_TRACE says ("off": nowhere; "debug" on Windows: the
// system's debug output; a path: appended to that file). "%I64d", "%I64X" and "%016I64X" take 64-bit arguments on every OS.
#pragma once

#include <cstddef>

// Not checked by the compiler's printf attribute: the I64 modifier is ours.
void TracePrintf(const char *fmt, ...);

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
