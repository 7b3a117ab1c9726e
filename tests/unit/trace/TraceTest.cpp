// SPDX-License-Identifier: Apache-2.0
// TracePrintf: printf rules with the I64 modifier, one piece per call.
#include "trace/Trace.h"

#include "support/FullPipeOnStdout.h"
#include "support/TraceCapture.h"
#include "support/TraceTarget.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Pieces {
    std::vector<std::string> calls;
    static void Sink(const char *text, size_t len, void *ctx)
    {
        static_cast<Pieces *>(ctx)->calls.emplace_back(text, len);
    }
};

TEST(TraceTest, FormatsLikePrintfWithI64)
{
    struct Case {
        const char *what;
        std::function<void()> call;
        std::string expected;
    };
    const std::string longText(5000, 'q');
    const std::string longFormat = std::string(600, '-') + "%I64d|%s";
    const Case cases[] = {
        {"I64d", [] { TracePrintf("%I64d", INT64_MIN); }, "-9223372036854775808"},
        {"I64d positive", [] { TracePrintf("%I64d", int64_t{5000000000}); }, "5000000000"},
        {"I64X", [] { TracePrintf("%I64X", int64_t(0xFEDCBA9876543210ull)); }, "FEDCBA9876543210"},
        {"016I64X", [] { TracePrintf("%016I64X", int64_t{0x1234}); }, "0000000000001234"},
        {"04X", [] { TracePrintf("CKivDataStrm Listening on UDP Port %04X\n", 52295); },
         "CKivDataStrm Listening on UDP Port CC47\n"},
        {"s", [] { TracePrintf("%s", "abc"); }, "abc"},
        {"mixed widths keep the arguments in step",
         [] { TracePrintf("R=%I64d(exp:%I64d); %d %s", int64_t{-1}, int64_t{1} << 40, 7, "z"); },
         "R=-1(exp:1099511627776); 7 z"},
        {"percent sign is not a conversion", [] { TracePrintf("%%I64d %d", 3); }, "%I64d 3"},
        {"output over the stack buffer", [&] { TracePrintf("<%s>", longText.c_str()); },
         "<" + longText + ">"},
        {"format over its stack buffer",
         [&] { TracePrintf(longFormat.c_str(), int64_t{1} << 33, "end"); },
         std::string(600, '-') + "8589934592|end"},
    };
    for (const Case &c : cases) {
        Pieces p;
        TraceSetSink(&Pieces::Sink, &p);
        c.call();
        TraceSetSink(nullptr, nullptr);
        ASSERT_EQ(p.calls.size(), 1u) << c.what;
        EXPECT_EQ(p.calls[0], c.expected) << c.what;
    }
}

TEST(TraceTest, CaptureCollectsCallsInOrder)
{
    kivtest::TraceCapture capture;
    TracePrintf("Opening... ");
    TracePrintf("Opening Completed\n");
    EXPECT_EQ(capture.Text(), "Opening... Opening Completed\n");
}

// Without a sink the text reaches standard output at once, whole.
TEST(TraceTest, WritesToStdoutAndFlushes)
{
    char path[] = "/tmp/kivtrace.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    dup2(fd, STDOUT_FILENO);
    TracePrintf("\nline %I64d\n", int64_t{42});
    std::string got(64, '\0');
    const ssize_t n = pread(fd, got.data(), got.size(), 0);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    unlink(path);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, "\nline 42\n");
}

// Where the trace goes, by the value of its environment variable. "@" in a
// value or an expected text stands for the test's directory.
TEST(TraceTest, GoesWhereTheVariableSays)
{
    struct Case {
        const char *what;
        std::optional<std::string> value;
        std::optional<std::string> fileBefore; // trace.txt's content before
        std::string out, err;
        std::optional<std::string> file; // trace.txt's content after
    };
    const std::string text = "Opening... \nline 42\n";
    const Case cases[] = {
        {"unset: standard output", std::nullopt, std::nullopt, text, "", std::nullopt},
        {"empty: as unset", "", std::nullopt, text, "", std::nullopt},
        {"off: nowhere", "off", std::nullopt, "", "", std::nullopt},
        {"OFF is a file name", "@/OFF", std::nullopt, "", "", std::nullopt},
        {"a new file", "@/trace.txt", std::nullopt, "", "", text},
        {"an existing file is appended to", "@/trace.txt", "earlier\n", "", "", "earlier\n" + text},
        {"a file that cannot be opened: standard error, with the reason", "@/missing/trace.txt",
         std::nullopt, "",
         "KIVAPI_TRACE: cannot append to @/missing/trace.txt: No such file or directory "
         "(errno 2); the trace goes to standard error\n" +
             text,
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::TempDir dir;
        auto at = [&](std::string t) {
            for (size_t p = t.find('@'); p != std::string::npos; p = t.find('@', p + 1)) {
                t.replace(p, 1, dir.Root());
            }
            return t;
        };
        if (c.fileBefore) {
            std::FILE *f = std::fopen(dir.Path("trace.txt").c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs(c.fileBefore->c_str(), f);
            std::fclose(f);
        }
        std::string out, err;
        {
            kivtest::TraceVariable var(c.value ? std::optional<std::string>(at(*c.value))
                                               : std::nullopt);
            kivtest::StdStreams streams;
            TraceReadSetting();
            TracePrintf("Opening... ");
            TracePrintf("\nline %I64d\n", int64_t{42});
            out = streams.Out();
            err = streams.Err();
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, at(c.err));
        EXPECT_EQ(kivtest::FileText(dir.Path("trace.txt")), c.file);
        if (c.value && *c.value == "@/OFF") {
            EXPECT_EQ(kivtest::FileText(dir.Path("OFF")), text);
        }
    }
}

// "debug" names the system's debug output only where there is one (Windows);
// here it stays what it was before: the name of a file, in the current
// directory.
TEST(TraceTest, DebugIsAFileNameWithoutADebugOutput)
{
    kivtest::TempDir dir;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.Root().c_str()), 0);
    std::string out;
    {
        kivtest::TraceVariable var(std::string("debug"));
        kivtest::StdStreams streams;
        TraceReadSetting();
        TracePrintf("\nline %d\n", 7);
        TraceForgetSettingForTest(); // closes the file before the directory goes
        out = streams.Out() + streams.Err();
    }
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(kivtest::FileText(dir.Path("debug")), std::optional<std::string>("\nline 7\n"));
}

// The setting is read when asked (Open asks) and holds until then; before the
// first reading, the first call reads it.
TEST(TraceTest, SettingHoldsUntilReadAgain)
{
    kivtest::TempDir dir;
    const std::string first = dir.Path("first.txt");
    const std::string second = dir.Path("second.txt");
    kivtest::TraceVariable var(first);
    kivtest::StdStreams streams;
    TracePrintf("A"); // the first call reads the setting
    var.Set("off");
    TracePrintf("B");
    TraceReadSetting();
    TracePrintf("C");
    var.Set(second);
    TracePrintf("D");
    TraceReadSetting();
    TracePrintf("E");
    var.Set(first);
    TraceReadSetting();
    TracePrintf("F");
    var.Set(std::nullopt);
    TraceReadSetting();
    TracePrintf("G");
    EXPECT_EQ(kivtest::FileText(first), "ABF");
    EXPECT_EQ(kivtest::FileText(second), "E");
    EXPECT_EQ(streams.Out(), "G");
    EXPECT_EQ(streams.Err(), "");
}

// A sink set by a test still gets every call, whatever the setting says.
TEST(TraceTest, SinkTakesTheTraceAlsoWhenItIsOff)
{
    kivtest::TraceVariable var(std::string("off"));
    TraceReadSetting();
    Pieces p;
    TraceSetSink(&Pieces::Sink, &p);
    TracePrintf("%d", 7);
    TraceSetSink(nullptr, nullptr);
    TracePrintf("%d", 8);
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0], "7");
}

// A path that is no regular file is refused when the setting is read, in
// one line on standard error, and the open never waits: a FIFO without a
// reader would hold it for good, one whose reader stops every later write.
TEST(TraceTest, RefusesWhatIsNoRegularFile)
{
    struct Case {
        const char *what;
        std::string path; // "@" stands for the test's directory
        bool fifo;
        bool reader; // the FIFO has a reader
    };
    const Case cases[] = {
        {"a FIFO without a reader", "@/fifo", true, false},
        {"a FIFO with a reader", "@/fifo", true, true},
        {"a directory", "@", false, false},
        {"a device", "/dev/null", false, false},
    };
    const std::string text = "Opening... \nline 42\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::TempDir dir;
        const std::string path = c.path[0] == '@' ? dir.Root() + c.path.substr(1) : c.path;
        int reader = -1;
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (c.reader) {
            reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        std::string out, err;
        {
            kivtest::TraceVariable var(path);
            kivtest::StdStreams streams;
            TraceReadSetting();
            TracePrintf("Opening... ");
            TracePrintf("\nline %I64d\n", int64_t{42});
            out = streams.Out();
            err = streams.Err();
        }
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "KIVAPI_TRACE: cannot append to " + path +
                           ": it is not a regular file; the trace goes to standard error\n" + text);
        if (reader >= 0) {
            char buf[64];
            EXPECT_LE(::read(reader, buf, sizeof buf), 0); // nothing went into it
            ::close(reader);
        }
    }
}

// Calls the output does not take are dropped, never waited for, and counted;
// the count comes first once the output takes data again, and then every
// call's bytes as they are.
TEST(TraceTest, DropsAndCountsWhatAFullOutputDoesNotTake)
{
    struct Case {
        const char *what;
        int dropped; // calls made while the pipe is full
        std::string after;
        std::string expected; // what the reader gets once it reads again
    };
    const std::string big(3 * 4096 + 17, 'b'); // more than a pipe takes in one piece
    const Case cases[] = {
        {"nothing dropped", 0, "\nline 1\n", "\nline 1\n"},
        {"one call", 1, "\nline 1\n",
         "\nTrace lines dropped: 1, the trace's output took no more\n\nline 1\n"},
        {"many calls, then a long one", 500, big,
         "\nTrace lines dropped: 500, the trace's output took no more\n" + big},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kivtest::TraceVariable var(std::nullopt);
        kivtest::FullPipeOnStdout pipe;
        ASSERT_TRUE(pipe.Ok());
        TraceReadSetting();
        for (int i = 0; i < c.dropped; ++i) {
            TracePrintf("\nStrmPktCmd_Status: %d\n", i);
        }
        const std::string before = pipe.Drain();
        TracePrintf("%s", c.after.c_str());
        const std::string got = pipe.Drain();
        EXPECT_EQ(before, std::string(before.size(), 'x')) << "no call may have gone in";
        EXPECT_EQ(got, c.expected);
    }
}

} // namespace
