// SPDX-License-Identifier: Apache-2.0
// Where KivAPI.dll's trace goes: KIVAPI_TRACE as the host sets it in its
// process environment, read by each Open. A file gets the trace's own bytes
// (\n, not the \r\n of text-mode standard output), as on Linux.
#include "KivSettings.h"
#include "suite/WineTest.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006L
#endif

namespace winetest
{
namespace
{

// The setting's names are ASCII.
std::wstring Widen(const char *s)
{
    return std::wstring(s, s + std::char_traits<char>::length(s));
}

const std::wstring kVariableName = Widen(kivsettings::kTraceVariable);
const wchar_t *const kVariable = kVariableName.c_str();
const std::wstring kOff = Widen(kivsettings::kTraceOff);
const std::wstring kDebug = Widen(kivsettings::kTraceDebug);

// "NAME=value" for _putenv.
std::string Assignment(const char *value)
{
    return std::string(kivsettings::kTraceVariable) + "=" + value;
}

std::wstring TempDirW()
{
    wchar_t buf[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, buf);
    return std::wstring(buf, n);
}

std::optional<std::string> FileText(const std::wstring &path)
{
    std::FILE *f = _wfopen(path.c_str(), L"rb");
    if (f == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string OpenedLine(int port)
{
    char line[80];
    std::snprintf(line, sizeof line, "Opening... CKivDataStrm Listening on UDP Port %04X\n", port);
    return line;
}

class TraceTargetTest : public WineTest
{
  protected:
    void SetUp() override
    {
        WineTest::SetUp();
        m_file =
            TempDirW() + L"kivapi-trace-\u00fc-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
        DeleteFileW(m_file.c_str());
    }
    // The setting holds until the next Open: open once unset, so that the
    // tests after these find the trace on standard output again.
    void TearDown() override
    {
        SetEnvironmentVariableW(kVariable, nullptr);
        if (GetStatus() != KIV_STATUS_IN_PROGRESS && Open() == 1) {
            Close();
        }
        WineTest::TearDown();
        DeleteFileW(m_file.c_str());
    }
    std::wstring m_file;
};

TEST_F(TraceTargetTest, AFileGetsTheTraceBytesAndStandardOutputNothing)
{
    ASSERT_TRUE(SetEnvironmentVariableW(kVariable, m_file.c_str()));
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    Close();
    Close();
    const std::optional<std::string> text = FileText(m_file);
    ASSERT_TRUE(text.has_value()) << "no trace file";
    EXPECT_EQ(text->rfind("Opening... CKivDataStrm Listening on UDP Port ", 0), 0u) << *text;
    EXPECT_NE(text->find("\nOpening Completed\n"), std::string::npos) << *text;
    // Announcements may come between Close's two lines; nothing comes after.
    EXPECT_TRUE(EndsWith(*text, "Closing completed\nClosing... Closing completed\n")) << *text;
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_EQ(Trace().Text(), "");
}

TEST_F(TraceTargetTest, OffDropsItAndEmptyBringsItBackToStandardOutput)
{
    ASSERT_TRUE(SetEnvironmentVariableW(kVariable, kOff.c_str()));
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    Close();
    EXPECT_EQ(Trace().Text(), "");
    ASSERT_TRUE(SetEnvironmentVariableW(kVariable, L"")); // set, but empty: as unset
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const int port = Trace().LastPort();
    Close();
    EXPECT_EQ(Trace().Text().rfind(OpenedLine(port), 0), 0u) << Trace().Text();
}

// The host's own C runtime may be another than the DLL's: _putenv of the
// program's msvcrt reaches the DLL through the process environment.
TEST_F(TraceTargetTest, ASettingMadeWithPutenvIsSeen)
{
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    Close();
    ASSERT_EQ(_putenv(Assignment(kivsettings::kTraceOff).c_str()), 0);
    Close();
    const std::string before = Trace().Text();
    EXPECT_TRUE(EndsWith(before, "Closing completed\nClosing... Closing completed\n"))
        << "read at Open, not at Close: " << before;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    Close();
    EXPECT_EQ(Trace().Text(), before);
    ASSERT_EQ(_putenv(Assignment("").c_str()), 0);
}

TEST_F(TraceTargetTest, AFileThatCannotBeOpenedSendsTheTraceToStandardError)
{
    const std::wstring bad = TempDirW() + L"kivapi-no-such-dir\\trace.txt";
    ASSERT_TRUE(SetEnvironmentVariableW(kVariable, bad.c_str()));
    const std::wstring errPath = m_file + L".err";
    std::fflush(stderr);
    const int errFd = _wopen(errPath.c_str(), _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY, 0600);
    ASSERT_GE(errFd, 0);
    const int saved = _dup(2);
    _dup2(errFd, 2);
    const int opened = Open();
    Close();
    std::fflush(stderr);
    _dup2(saved, 2);
    _close(saved);
    _close(errFd);
    const std::optional<std::string> err = FileText(errPath);
    DeleteFileW(errPath.c_str());
    ASSERT_EQ(opened, 1);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind(std::string(kivsettings::kTraceVariable) + ": cannot append to ", 0), 0u)
        << *err;
    EXPECT_NE(err->find("kivapi-no-such-dir\\trace.txt: "), std::string::npos) << *err;
    EXPECT_NE(err->find("; the trace goes to standard error\nOpening... CKivDataStrm Listening"),
              std::string::npos)
        << *err;
    EXPECT_TRUE(EndsWith(*err, "Closing completed\n")) << *err;
    EXPECT_EQ(Trace().Text(), "");
}

// What OutputDebugStringA passed on, piece by piece, as a debugger sees it:
// the system raises DBG_PRINTEXCEPTION_C for each piece, and a vectored
// handler sees that before the system's own handling goes on (to DebugView's
// shared buffer, when no debugger is there).
struct DebugPieces {
    std::mutex mutex;
    std::vector<std::string> pieces;
};
DebugPieces g_debug;

LONG CALLBACK CatchDebugString(EXCEPTION_POINTERS *e)
{
    const EXCEPTION_RECORD *r = e->ExceptionRecord;
    if (r->ExceptionCode == static_cast<DWORD>(DBG_PRINTEXCEPTION_C) && r->NumberParameters >= 2 &&
        r->ExceptionInformation[0] > 0) {
        const auto *text = reinterpret_cast<const char *>(r->ExceptionInformation[1]);
        const std::lock_guard<std::mutex> lock(g_debug.mutex);
        g_debug.pieces.emplace_back(text, r->ExceptionInformation[0] - 1);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(TraceTargetTest, DebugSendsEachPieceToTheDebugOutput)
{
    ASSERT_TRUE(SetEnvironmentVariableW(kVariable, kDebug.c_str()));
    PVOID handler = AddVectoredExceptionHandler(1, CatchDebugString);
    ASSERT_NE(handler, nullptr);
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    Close();
    RemoveVectoredExceptionHandler(handler);
    std::vector<std::string> pieces;
    {
        const std::lock_guard<std::mutex> lock(g_debug.mutex);
        pieces.swap(g_debug.pieces);
    }
    std::string all;
    for (const std::string &p : pieces) {
        all += p;
    }
    // One piece per trace call, with the trace's own \n line ends.
    ASSERT_GE(pieces.size(), 4u) << all;
    EXPECT_EQ(pieces[0], "Opening... ");
    EXPECT_EQ(pieces.back(), "Closing completed\n");
    EXPECT_EQ(all.find('\r'), std::string::npos);
    EXPECT_NE(all.find("CKivDataStrm Listening on UDP Port "), std::string::npos) << all;
    EXPECT_EQ(Trace().Text(), "") << "nothing on standard output";
}

} // namespace
} // namespace winetest
