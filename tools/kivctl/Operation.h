// SPDX-License-Identifier: Apache-2.0
// Runs one access on the selected unit the way a host should: start it,
// wait on the status with a short timeout, drain the block queue between
// waits, and end it on completion, Ctrl-C or a stall.
#pragma once

#include "KivAPI.h"
#include "TraceScanner.h"

#include <cstdint>
#include <functional>

namespace kivctl
{

class Progress;
class Session;

struct AccessRequest {
    int32_t kind = 1; // every kind but write and summary map reads
    int64_t lba = 0;
    int64_t count = 0;
    uint16_t unitSize = 512;
    const void *data = nullptr; // write data, unchanged until the end
};

struct OpResult {
    enum class End { Completed, Interrupted, Stalled };
    End end = End::Completed;
    int32_t result = 0; // the unit's result code, when Completed
};

using BlockHandler = std::function<void(const KivDataBlock &)>;

constexpr int32_t kReadAccess = 1;

class OperationRunner
{
  public:
    OperationRunner(Session &session, int stallSeconds)
        : m_session(session), m_stallSeconds(stallSeconds)
    {
    }
    void SetProgress(Progress *progress) { m_progress = progress; }

    // Throws Failure when the request cannot be sent, or when onBlock throws
    // (the operation is cancelled first). `finished`, when given, tells an
    // end that the status does not show (a summary map that arrived).
    OpResult Run(const AccessRequest &request, const BlockHandler &onBlock,
                 const std::function<bool()> &finished = nullptr);
    int StallSeconds() const { return m_stallSeconds; }

  private:
    OpResult Follow(const TraceCounts &base, const BlockHandler &onBlock,
                    const std::function<bool()> &finished);
    bool Drain(const BlockHandler &onBlock);
    void Cancel();

    Session &m_session;
    int m_stallSeconds;
    Progress *m_progress = nullptr;
};

} // namespace kivctl
