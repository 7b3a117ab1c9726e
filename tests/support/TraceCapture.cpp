// SPDX-License-Identifier: Apache-2.0
#include "support/TraceCapture.h"

#include "trace/Trace.h"

namespace kivtest
{

// Registers a static sink with this object as its context, appends what the library hands over
// under a mutex, and unregisters the sink on destruction.
TraceCapture::TraceCapture()
{
    TraceSetSink(&TraceCapture::Sink, this);
}

TraceCapture::~TraceCapture()
{
    TraceSetSink(nullptr, nullptr);
}

void TraceCapture::Sink(const char *text, size_t len, void *ctx)
{
    auto *self = static_cast<TraceCapture *>(ctx);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_text.append(text, len);
}

std::string TraceCapture::Text() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

void TraceCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.clear();
}

int TraceCapture::Count(const std::string &piece) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    // Each search resumes behind the whole match, not one character on: "aa" is found once in
    // "aaa", not twice.
    for (size_t pos = m_text.find(piece); pos != std::string::npos;
         pos = m_text.find(piece, pos + piece.size())) {
        ++n;
    }
    return n;
}

} // namespace kivtest
