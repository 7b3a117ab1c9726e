// SPDX-License-Identifier: Apache-2.0
// The trace: each call is formatted whole and written as one piece, so the
// lines of the three threads interleave call by call and never mid-line.
//
// Where it goes is the host's choice, in KIVAPI_TRACE: unset (or empty),
// standard output; "off", nowhere; "debug" on Windows, the system's debug
// output, for a GUI host without a console; anything else, the path of a
// file to append to. The setting is read at the start of each Open and holds until
// the next one, Close's lines and anything traced after it included; trace
// written before the first Open reads it at its first call. Reading it per
// call would cost a lookup per datagram and race with the host changing its
// environment; reading it once per process would tie every later session to
// the first one's choice.
#include "trace/Trace.h"

#include "KivSettings.h"
#include "KivTracePhrases.h"
#include "platform/DebugOutput.h"
#include "platform/Env.h"
#include "platform/File.h"
#include "platform/Mutex.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr size_t kStackFormat = 512;
constexpr size_t kStackText = 2048;

using kivsettings::kTraceDebug; // where the system has a debug output
using kivsettings::kTraceOff;
using kivsettings::kTraceVariable;

enum class Target { Stdout, Off, File, Stderr, Debug };

struct SinkState {
    plat::CriticalSection cs;
    TraceSink sink = nullptr;
    void *ctx = nullptr;
    bool settled = false; // the setting has been read
    Target target = Target::Stdout;
    plat::FileHandle file = plat::kNoFile;
    unsigned long long dropped = 0; // calls the output did not take since it last did
    SinkState() { plat::CsInit(&cs); }
};

// Set while nothing would take the text, so that a call does not format it.
std::atomic<bool> g_dropAll{false};

// Never destroyed: the library may trace during static destruction.
SinkState &Sink()
{
    static SinkState *state = new SinkState;
    return *state;
}

// Under the state's lock.
void UpdateDropAll(const SinkState &s)
{
    g_dropAll.store(s.settled && s.target == Target::Off && s.sink == nullptr);
}

// Under the state's lock. A file that cannot be opened must not silently lose
// the trace, nor put it on the standard output the host wanted kept clean:
// it goes to standard error, after a line that says why.
void ReadSetting(SinkState &s)
{
    plat::CloseFile(s.file);
    s.file = plat::kNoFile;
    s.settled = true;
    std::string value;
    if (!plat::GetEnv(kTraceVariable, &value) || value.empty()) {
        s.target = Target::Stdout;
    } else if (value == kTraceOff) {
        s.target = Target::Off;
    } else if (value == kTraceDebug && plat::HasDebugOutput()) {
        s.target = Target::Debug;
    } else {
        std::string error;
        s.file = plat::OpenAppendFile(value, &error);
        s.target = s.file != plat::kNoFile ? Target::File : Target::Stderr;
        if (s.file == plat::kNoFile) {
            std::fprintf(stderr, "%s: cannot append to %s: %s; the trace goes to standard error\n",
                         kTraceVariable, value.c_str(), error.c_str());
            std::fflush(stderr);
        }
    }
    UpdateDropAll(s);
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

// Under the state's lock. Writes only what the output takes without
// waiting; false when any of `text` was left out. A stream gets it in
// pieces that a pipe takes whole once it takes anything.
bool WriteNow(SinkState &s, const char *text, size_t len)
{
    if (s.target == Target::File) {
        return plat::AppendToFile(s.file, text, len); // a regular file never waits
    }
    FILE *stream = s.target == Target::Stdout ? stdout : stderr;
    while (len > 0) {
        if (!plat::StreamWritableNow(stream)) {
            return false;
        }
        const size_t piece = std::min(len, plat::kWritableNowBytes);
        std::fwrite(text, 1, piece, stream);
        std::fflush(stream);
        text += piece;
        len -= piece;
    }
    return true;
}

// Under the state's lock. The receive and timer threads trace under it,
// so an output that cannot keep up (a pipe whose reader stopped) must never
// make a write wait: what it does not take is dropped and counted, and the
// count goes out first once it takes data again. While nothing is dropped
// the output gets exactly the calls' bytes.
void Deliver(SinkState &s, const char *text, size_t len)
{
    if (s.dropped > 0) {
        char note[96];
        const int n = std::snprintf(
            note, sizeof note, "\n" KIV_TRACE_DROPPED "%llu, the trace's output took no more\n",
            s.dropped);
        if (n <= 0 || !WriteNow(s, note, static_cast<size_t>(n))) {
            ++s.dropped;
            return;
        }
        s.dropped = 0;
    }
    if (!WriteNow(s, text, len)) {
        ++s.dropped;
    }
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
    if (!s.settled) {
        ReadSetting(s);
    }
    // Written under the lock: a new Open may replace the file, and the
    // count of dropped calls is the lock's too.
    if (s.target == Target::File || s.target == Target::Stdout || s.target == Target::Stderr) {
        Deliver(s, text, len);
    }
    const Target target = s.target;
    plat::CsLeave(&s.cs);
    if (target == Target::Debug) {
        plat::WriteDebugOutput(text, len);
    }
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
    if (fmt == nullptr || g_dropAll.load(std::memory_order_relaxed)) {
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
    UpdateDropAll(s);
    plat::CsLeave(&s.cs);
}

void TraceReadSetting()
{
    SinkState &s = Sink();
    plat::CsEnter(&s.cs);
    ReadSetting(s);
    plat::CsLeave(&s.cs);
}

void TraceForgetSettingForTest()
{
    SinkState &s = Sink();
    plat::CsEnter(&s.cs);
    plat::CloseFile(s.file);
    s.file = plat::kNoFile;
    s.settled = false;
    s.target = Target::Stdout;
    UpdateDropAll(s);
    plat::CsLeave(&s.cs);
}
