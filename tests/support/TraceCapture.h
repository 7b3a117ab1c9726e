// SPDX-License-Identifier: Apache-2.0
// Collects the library's trace in memory while the object lives.
#pragma once

#include <mutex>
#include <string>

namespace kivtest
{

class TraceCapture
{
  public:
    TraceCapture();
    ~TraceCapture();
    std::string Text() const;
    void Clear();
    // Number of non-overlapping occurrences of `piece` in the trace.
    int Count(const std::string &piece) const;
    bool Contains(const std::string &piece) const { return Count(piece) > 0; }

  private:
    static void Sink(const char *text, size_t len, void *ctx);
    mutable std::mutex m_mutex;
    std::string m_text;
};

} // namespace kivtest
