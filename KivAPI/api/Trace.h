// The library's trace: printf-formatted text to standard output, one piece
// per call. "%I64d", "%I64X" and "%016I64X" take 64-bit arguments on every OS.
#pragma once

#include <cstddef>

// Not checked by the compiler's printf attribute: the I64 modifier is ours.
void TracePrintf(const char *fmt, ...);

// Test seam: while a sink is set, the trace goes to it instead of stdout.
using TraceSink = void (*)(const char *text, size_t len, void *ctx);
void TraceSetSink(TraceSink sink, void *ctx);
