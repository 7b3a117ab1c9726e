// SPDX-License-Identifier: Apache-2.0
#include "Bounds.h"

#include "UnitModel.h"
#include "stream/Policy.h"

namespace sim
{

namespace
{

// Datagrams the operation needs on a clean network: a read's data and its
// answer, a write's chunks, the map.
int64_t Datagrams(const Op &op)
{
    if (op.kind == OpKind::Read) {
        const int64_t per = op.unitSize == 512 ? 2 : 1024;
        const int64_t count = op.count > 0 ? op.count : 4096;
        return (count + per - 1) / per + 1;
    }
    return op.Chunks();
}

// A fault costs the engine a request or two: the request for the rest after
// a gap, the chunk sent again, and the recovery timer's ask when that one is
// lost too.
constexpr uint64_t kRequestsPerHit = 3;
// What asks without a fault in view, per second the operation lasts: a
// status answer 1 or 3 every status poll, the recovery timer at most once a
// status interval once backed off, the resend every resend interval.
constexpr uint64_t kRequestsPerSecond = 2;
// The recovery timer's doublings from its floor up to the status interval.
constexpr uint64_t kRecoveryDoublings = 12;
constexpr uint64_t kSlack = 2;
// A stretch of data no block could take: the store's retry asks after a
// wait that doubles while the host has not drained (10, 20, 40 ms ...).
constexpr uint64_t kRequestsPerStoreRefusal = 3;

// On a clean network a data datagram or a chunk's round trip takes well
// under a millisecond; a queueing unit may first serve what it holds.
constexpr int64_t kPerDatagramUs = 1000;
constexpr int64_t kQueueBacklogUs = 500'000;

} // namespace

// Once the faults stop, a request in flight may have been lost just before:
// the resend interval brings it again, the status poll may come first, and a
// second resend covers an answer lost in the last moment of the faults.
int64_t TimeBoundUs(const Op &op)
{
    return 2 * policy::kResendMs * 1000 + policy::kStatusPollMs * 1000 +
           Datagrams(op) * kPerDatagramUs + kQueueBacklogUs;
}

uint64_t RequestBound(const Op &op)
{
    const int64_t us = op.endUs - op.startUs;
    const uint64_t seconds = static_cast<uint64_t>((us + 999'999) / 1'000'000);
    // Each request of an earlier operation that a queueing unit still holds
    // streams across this one, and its datagrams look like gaps as a fault's do.
    return static_cast<uint64_t>(op.Chunks()) + kRequestsPerHit * (op.hits + op.heldAtStart) +
           kRequestsPerSecond * seconds + (op.recoveryFloorMs > 0 ? kRecoveryDoublings : 0) +
           kRequestsPerStoreRefusal * op.storeRefusals + kSlack;
}

} // namespace sim
