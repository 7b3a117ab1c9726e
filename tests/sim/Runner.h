// SPDX-License-Identifier: Apache-2.0
// Runs one case: the real engine (CKivDataStrm, through the exports' own
// paths) against a unit model over the simulated network, in virtual time,
// with the invariants checked after every operation.
#pragma once

#include "SimCase.h"

#include <cstdint>
#include <string>

namespace sim
{

// The bounds the invariants hold the engine to.
// Once the faults stop, an operation ends within this much virtual time: a
// unit's busy window after a write chunk (2 s), a status poll to find it idle
// (2 s), the resend after silence (6 s), and the rest of a stream, twice over.
constexpr int64_t kEndWithinUs = 30000000;
// Access requests one operation may send: those it needs (one, or one per
// write chunk), two for every fault that hit one of its datagrams or left
// an earlier answer in flight, and one for every status poll interval it lasted.
constexpr int64_t kRequestsPerFault = 2;
constexpr int64_t kRequestsSlack = 4;

struct Outcome {
    bool ok = true;
    std::string failure; // the first broken invariant, with its operation
    int opsRun = 0;
    uint64_t requests = 0;
    uint64_t maxRequestsOverNeed = 0;
    int64_t virtualUs = 0;
};

Outcome Run(const SimCase &c);

} // namespace sim
