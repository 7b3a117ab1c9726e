// SPDX-License-Identifier: Apache-2.0
// Captures the library's trace: fd 1 points at a pipe that a thread of ours
// reads, writing the trace to the --trace file (or nowhere) and scanning it.
#pragma once

#include "TraceScanner.h"
#include "platform/Stdio.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivctl
{

class TraceTap
{
  public:
    // traceFile empty: the trace is dropped. Throws Failure when the file or
    // the pipe cannot be set up.
    explicit TraceTap(const std::string &traceFile);
    ~TraceTap();
    TraceTap(const TraceTap &) = delete;
    TraceTap &operator=(const TraceTap &) = delete;

    // Waits until everything written to standard output before this call has
    // been scanned. False on timeout.
    bool Sync(int timeoutMs = 2000);
    // Gives fd 1 back and ends the reader; idempotent.
    void Stop();

    // The next send traced is kivctl's own, the first of an operation.
    void ExpectOwnSend(bool write);
    TraceCounts Counts();
    std::vector<std::string> UnitAddresses();
    std::string UnitAddressOf(size_t index, const KivInfo &info);
    std::string LastFailureLine();
    UnprovenList LastUnproven();
    RefusedChunks Refused();

  private:
    void ReadLoop();

    os::StdoutPipe m_pipe;
    FILE *m_file = nullptr;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_scanned;
    TraceScanner m_scanner;
    uint64_t m_syncSent = 0;
    bool m_ended = false;
};

} // namespace kivctl
