// SPDX-License-Identifier: Apache-2.0
// The DLL is linked against the same msvcrt as the program, so its trace goes
// to the program's standard output; a pipe put in place of descriptor 1
// collects it.
#include "suite/TraceCapture.h"

#include "suite/Time.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace winetest
{

TraceCapture::TraceCapture()
{
    std::fflush(stdout);
    if (_pipe(m_fds, 1 << 20, _O_BINARY) != 0) {
        return;
    }
    m_saved = _dup(1);
    _dup2(m_fds[1], 1);
    _close(m_fds[1]);
    m_reader = std::thread([this] {
        char buf[4096];
        int n;
        while ((n = _read(m_fds[0], buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.append(buf, static_cast<size_t>(n));
        }
    });
}

TraceCapture::~TraceCapture()
{
    Stop();
}

void TraceCapture::Stop()
{
    if (m_saved < 0) {
        return;
    }
    std::fflush(stdout);
    _dup2(m_saved, 1); // closes the pipe's last write end: the reader ends
    _close(m_saved);
    m_saved = -1;
    m_reader.join();
    _close(m_fds[0]);
}

// A marker written after the library's output comes out of the pipe after
// it: once the reader has it, it has everything before it.
void TraceCapture::Sync()
{
    if (m_saved < 0) {
        return;
    }
    char marker[32];
    std::snprintf(marker, sizeof marker, "\x01sync %d\x01", ++m_syncs);
    std::fwrite(marker, 1, std::strlen(marker), stdout);
    std::fflush(stdout);
    const int64_t end = NowMs() + 5000;
    while (NowMs() < end) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const size_t p = m_text.find(marker);
            if (p != std::string::npos) {
                m_text.erase(p, std::strlen(marker));
                return;
            }
        }
        SleepMs(1);
    }
}

std::string TraceCapture::Text()
{
    Sync();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

int TraceCapture::Count(const std::string &piece)
{
    Sync();
    return CountNow(piece);
}

int TraceCapture::CountNow(const std::string &piece) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (size_t p = m_text.find(piece); p != std::string::npos;
         p = m_text.find(piece, p + piece.size())) {
        ++n;
    }
    return n;
}

bool TraceCapture::WaitFor(const std::string &piece, int timeoutMs, int n) const
{
    const int64_t end = NowMs() + timeoutMs;
    while (CountNow(piece) < n) {
        if (NowMs() > end) {
            return false;
        }
        SleepMs(5);
    }
    return true;
}

int TraceCapture::LastPort()
{
    static const std::string kLine = "CKivDataStrm Listening on UDP Port ";
    const std::string t = Text();
    const size_t p = t.rfind(kLine);
    if (p == std::string::npos) {
        return 0;
    }
    return static_cast<int>(std::strtol(t.substr(p + kLine.size(), 4).c_str(), nullptr, 16));
}

} // namespace winetest
