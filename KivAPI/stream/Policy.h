// SPDX-License-Identifier: Apache-2.0
// The engine's intervals and limits, in one place: how often it asks, how
// long it waits, how much it takes. Changing the retry policy is a change
// here. The wire's own sizes (the 1600-byte receive buffer and what follows
// from it) are the protocol's and stay in protocol/Protocol.h.
#pragma once

#include "KivLimits.h"

#include <cstdint>

namespace policy
{

// The timer thread. While an operation is in progress it asks the unit for
// its status every kStatusPollMs, and sends the request again once the unit
// has sent no stream-driver datagram for kResendMs (MoveResendDeadline).
constexpr uint32_t kTimerTickMs = 10; // the timer thread's usual pause
constexpr int64_t kStatusPollMs = 2000;
constexpr int64_t kResendMs = 6000;
// A unit that reports itself busy gets the request again after this pause.
constexpr int64_t kBusyPauseMs = 300;

// Write data go out in chunks: units per datagram for each unit size the
// library can cut; any other size is refused (KIV_RESULT_CANNOT_CHUNK).
constexpr uint16_t kChunkUnitSizeSector = 512;
constexpr int64_t kChunkUnitsSector = 2; // 1024 bytes
constexpr uint16_t kChunkUnitSizeByte = 1;
constexpr int64_t kChunkUnitsByte = 1000; // 1000 bytes

// Write acknowledgements. A unit is taken to show in its answers which
// chunk they answer once answers for this many different chunks had a form
// that no other kind of unit, and no stray answer of the same write, gives
// for its chunk (WriteProof::Learn). A chunk in flight that went out
// kAckSendsBeforeDoubt times without an answer of that form ends the trust
// in it.
constexpr uint32_t kAckEvidenceNeeded = 1;
// The longest an answer is allowed for to come late, once answers were seen
// to come late at all: a chunk that an earlier write stored within this time
// (twice the lateness seen) is not proven by an answer of the same fields.
constexpr int64_t kAckLateWindowMaxMs = 60000;
constexpr uint32_t kAckSendsBeforeDoubt = 4;

// The local port: the first one free from kLocalPortFirst up to kLocalPortLast.
constexpr uint16_t kLocalPortFirst = 52295;
constexpr uint16_t kLocalPortLast = 52395;
// The socket's receive buffer the library asks for; the platform may cap it.
// kivctl compares what it gets with it, so the number lives in contracts/.
constexpr int kSocketRecvBufferBytes = kivlimits::kSocketRecvBufferBytes;

// Closing: the close looks for each worker's stop acknowledgement every
// kCloseAckPollMs; a worker that has acknowledged has only its return left,
// and gets kThreadEndWaitMs for it. The destructor waits at most
// kTeardownAckWaitMs for an acknowledgement: at process end the platform
// may already have ended the workers, and then none ever comes.
constexpr uint32_t kCloseAckPollMs = 10;
constexpr uint32_t kThreadEndWaitMs = 1000;
constexpr int32_t kTeardownAckWaitMs = 500;

// The unit registry. A site's units share one subnet; 4096 is more than a
// /20 holds and far more than any real site has, yet bounds what a flood of
// announcements from made-up addresses can cost: about 2.7 MB, and a lookup
// pass that stays in the microseconds.
constexpr uint32_t kMaxUnits = 4096;
// Units that announce themselves unasked take at most kMaxUnits places; the
// kAnswerRoom behind them are kept for units that answer this library's own
// discovery, within kAnswerWindowMs of a broadcast sent once those places
// were full (RefreshAvailableKIVs). A peer that floods the registry with
// made-up addresses thus does not keep a real unit out, and the registry
// stays bounded at kRegistryCap.
constexpr uint32_t kAnswerRoom = 256;
constexpr uint32_t kRegistryCap = kMaxUnits + kAnswerRoom;
constexpr int64_t kAnswerWindowMs = 2000;

// A status report that the unit is idle (it has lost the request) brings the
// request again at once; further such reports within kIdleResendGapMs of
// that resend add nothing. The gap is longer than a round trip on any site's
// LAN and shorter than the status poll, so a real unit's answer to each poll
// still gets its resend, while a flood of such reports costs one request per
// gap, not one each.
constexpr int64_t kIdleResendGapMs = 300;

// The read data queue: at most this many blocks (64 KiB of data each,
// 256 MiB in all) unless the host sets another bound, from kQueueBlocksMin
// to the queue's own limit. A host that drains never comes near it; one that
// does not stops the queue there instead of at the gigabytes the queue's
// own limit allows. Units refused for want of room are asked for again once
// the host has made room.
constexpr int32_t kQueueBlocksDefault = 4096;
constexpr int32_t kQueueBlocksMin = 2;

// The throughput line: one every this many datagrams received.
constexpr int32_t kThroughputEveryDatagrams = 10000;

// Asking again for data that found no block: first at the timer's next
// turn, then after twice the wait each time, up to the status interval.
constexpr int32_t kStoreRetryFirstMs = static_cast<int32_t>(kTimerTickMs);
constexpr int32_t kStoreRetryMaxMs = static_cast<int32_t>(kStatusPollMs);

// The recovery timer (opt-in). Its floor is the host's setting, from 0 (off)
// to kRecoveryFloorMaxMs (kivctl checks its option against it, hence
// contracts/); backing off stops at the status-poll interval.
constexpr int32_t kRecoveryFloorMaxMs = kivlimits::kRecoveryFloorMaxMs;
constexpr int64_t kRecoveryCeilingMs = kStatusPollMs;
constexpr int64_t kRecoveryBackoffFactor = 2; // each try without an answer waits this much longer
constexpr int64_t kRecoveryClockGranularityUs = 1; // the clock the samples are taken with
constexpr double kRecoverySmoothingGain = 1.0 / 8; // of the round trip (RFC 6298's alpha)
constexpr double kRecoveryVariationGain = 1.0 / 4; // of its variation (beta)
constexpr double kRecoveryVariationFactor = 4;     // variations in the timeout (K)
constexpr uint32_t kRecoveryShortestTickMs = 1; // the timer's pause when a recovery is due sooner

// Reads with the recovery timer on: data that overtook the datagram before
// them are kept, up to kEarlyDataMax datagrams (about 100 KB), until the gap
// fills. A gap is taken for a loss once kReorderThresholdFirst datagrams
// came past it (TCP's three duplicate acknowledgements), or more where this
// unit's datagrams were seen to come further behind their place, up to as
// many as can be kept.
constexpr uint32_t kEarlyDataMax = 64;
constexpr uint32_t kReorderThresholdFirst = 3;

} // namespace policy
