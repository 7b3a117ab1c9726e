// SPDX-License-Identifier: Apache-2.0
// The library's trace, as the tests read it.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace winetest
{

// Collects what the process writes to the C runtime's standard output (the
// DLL shares the program's msvcrt, so its trace lands here too) while the
// object lives.
class TraceCapture
{
  public:
    TraceCapture();
    ~TraceCapture();
    void Stop();
    // Everything written so far; Text and Count first wait until the reader
    // has taken it all from the pipe.
    std::string Text();
    int Count(const std::string &piece);
    // Waits, at most timeoutMs, until `piece` occurs at least n times.
    bool WaitFor(const std::string &piece, int timeoutMs, int n = 1) const;
    // The local port from the last "Listening on UDP Port" line, or 0.
    int LastPort();

  private:
    void Sync();
    int CountNow(const std::string &piece) const;

    int m_fds[2] = {-1, -1};
    int m_syncs = 0;
    int m_saved = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_text;
};

} // namespace winetest
