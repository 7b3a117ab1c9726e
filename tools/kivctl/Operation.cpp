// SPDX-License-Identifier: Apache-2.0
#include "Operation.h"

#include "Console.h"
#include "Explain.h"
#include "Failure.h"
#include "Progress.h"
#include "Session.h"
#include "platform/Interrupt.h"

#include <chrono>
#include <string>

namespace kivctl
{
namespace
{

// Short enough that blocks are drained while they arrive (the library
// signals only the end of an operation, never a block).
constexpr uint16_t kWaitMs = 20;

std::string SendError(int32_t rc)
{
    return "the request could not be sent: " + SendResultText(rc);
}

} // namespace

OpResult OperationRunner::Run(const AccessRequest &r, const BlockHandler &onBlock,
                              const std::function<bool()> &finished)
{
    // Everything the library traced before this request has been counted,
    // so the counters below see only this operation.
    m_session.Tap().Sync();
    const TraceCounts base = m_session.Tap().Counts();
    m_session.Tap().ExpectOwnSend(r.kind == StrmPktAccess_Write);
    const int32_t rc = AccessData(r.kind, 0, r.lba, r.count, 0, 0, r.unitSize, r.data);
    if (rc != 0) {
        throw Failure(kExitLocalIo, SendError(rc));
    }
    try {
        return Follow(base, onBlock, finished);
    } catch (...) {
        Cancel(); // the handler failed: stop the unit before going away
        throw;
    }
}

OpResult OperationRunner::Follow(const TraceCounts &base, const BlockHandler &onBlock,
                                 const std::function<bool()> &finished)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastActivity = Clock::now();
    int64_t acks = base.acks;
    for (;;) {
        const int32_t status = WaitForStatusChange(kWaitMs);
        const bool gotData = Drain(onBlock);
        const TraceCounts c = m_session.Tap().Counts();
        if (status != KIV_STATUS_IN_PROGRESS || (finished && finished())) {
            Drain(onBlock);
            return {OpResult::End::Completed, GetStatus()};
        }
        // A unit may end an operation with result 4, which the status cannot
        // tell from "in progress"; the trace's completion line can.
        if (c.completions > base.completions && c.lastResult == KIV_STATUS_IN_PROGRESS) {
            Drain(onBlock);
            return {OpResult::End::Completed, KIV_STATUS_IN_PROGRESS};
        }
        const Clock::time_point now = Clock::now();
        if (gotData || c.acks != acks) {
            acks = c.acks;
            lastActivity = now;
        }
        if (m_progress != nullptr) {
            m_progress->Tick(c);
        }
        if (os::Interrupted()) {
            Cancel();
            Drain(onBlock);
            return {OpResult::End::Interrupted, 0};
        }
        if (now - lastActivity >= std::chrono::seconds(m_stallSeconds)) {
            Cancel();
            Drain(onBlock);
            return {OpResult::End::Stalled, 0};
        }
    }
}

bool OperationRunner::Drain(const BlockHandler &onBlock)
{
    bool any = false;
    while (const KivDataBlock *b = GetFirstBlock()) {
        if (onBlock) {
            onBlock(*b);
        }
        RemoveFirstBlock();
        any = true;
    }
    return any;
}

void OperationRunner::Cancel()
{
    const int32_t rc = CancelCurrentOperation();
    if (rc != 0) {
        Note("the cancel could not be sent (" + NetworkErrorText(rc) +
             "); closing the library stops the operation on this side");
    }
}

} // namespace kivctl
