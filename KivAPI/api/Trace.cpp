// The trace: each call is formatted whole and written as one piece, so the
// lines of the three threads interleave call by call and never mid-line.
#include "api/Trace.h"

#include "platform/Mutex.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr size_t kStackFormat = 512;
constexpr size_t kStackText = 2048;

struct SinkState {
    plat::CriticalSection cs;
    TraceSink sink = nullptr;
    void *ctx = nullptr;
    SinkState() { plat::CsInit(&cs); }
};

// Never destroyed: the library may trace during static destruction.
SinkState &Sink()
{
    static SinkState *state = new SinkState;
    return *state;
}

bool IsSpecPrefixChar(char c)
{
    return std::strchr("-+ #0'123456789.*", c) != nullptr;
}

// Copies `fmt` to `out` with every "I64" length modifier turned into "ll", so
// that one C library rule formats the 64-bit arguments on every OS. The copy
// is never longer than the original.
void TranslateFormat(const char *fmt, char *out)
{
    while (*fmt != '\0') {
        if (*fmt != '%') {
            *out++ = *fmt++;
            continue;
        }
        *out++ = *fmt++;
        if (*fmt == '%') {
            *out++ = *fmt++;
            continue;
        }
        while (*fmt != '\0' && IsSpecPrefixChar(*fmt)) {
            *out++ = *fmt++;
        }
        if (std::strncmp(fmt, "I64", 3) == 0) {
            *out++ = 'l';
            *out++ = 'l';
            fmt += 3;
        }
    }
    *out = '\0';
}

void Emit(const char *text, size_t len)
{
    SinkState &s = Sink();
    plat::CsEnter(&s.cs);
    // The sink is called under the lock, so clearing it waits for a call in
    // progress and the sink's owner may then go away.
    if (s.sink != nullptr) {
        s.sink(text, len, s.ctx);
        plat::CsLeave(&s.cs);
        return;
    }
    plat::CsLeave(&s.cs);
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
}

// Formats with the already translated format; long output goes to the heap.
void FormatAndEmit(const char *fmt, va_list args)
{
    char text[kStackText];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof text) {
        va_end(again);
        Emit(text, static_cast<size_t>(n));
        return;
    }
    char *big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (big != nullptr) {
        std::vsnprintf(big, static_cast<size_t>(n) + 1, fmt, again);
        Emit(big, static_cast<size_t>(n));
        std::free(big);
    } else {
        Emit(text, sizeof text - 1); // out of memory: what fits
    }
    va_end(again);
}

} // namespace

void TracePrintf(const char *fmt, ...)
{
    if (fmt == nullptr) {
        return;
    }
    const size_t len = std::strlen(fmt);
    char local[kStackFormat];
    char *translated = len < sizeof local ? local : static_cast<char *>(std::malloc(len + 1));
    if (translated == nullptr) {
        return;
    }
    TranslateFormat(fmt, translated);
    va_list args;
    va_start(args, fmt);
    FormatAndEmit(translated, args);
    va_end(args);
    if (translated != local) {
        std::free(translated);
    }
}

void TraceSetSink(TraceSink sink, void *ctx)
{
    SinkState &s = Sink();
    plat::CsEnter(&s.cs);
    s.sink = sink;
    s.ctx = ctx;
    plat::CsLeave(&s.cs);
}
