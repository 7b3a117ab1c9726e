// SPDX-License-Identifier: Apache-2.0
// One case of the simulation: a seed, a unit model and a fault mix, run in
// virtual time against the real engine, and the line that replays it.
#pragma once

#include "Host.h"
#include "Network.h"
#include "Op.h"
#include "UnitModel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

struct Scenario {
    uint64_t seed = 1;
    UnitKind unit;
    FaultMix net;
    // A host whose queue holds two blocks and that drains it only every
    // 50 ms: the engine's store refusals, and its retry, in every case.
    bool tightQueue = false;
    int op = -1; // in a replay line: the operation that failed

    // "seed=17 unit=next,queue net=dup,late op=42", with " host=tight"
    // before the op for a tight queue
    std::string ReplayLine(int failedOp) const;
    static bool Parse(const std::string &line, Scenario *out);
};

struct CaseResult {
    std::vector<Failure> failures;
    std::vector<Op> ops;
    int64_t virtualUs = 0;
    int64_t faultsEndUs = -1;
    uint64_t events = 0;
};

CaseResult RunCase(const Scenario &scenario, HostPlan plan);

// The line a failure prints: the invariant, what broke, and how to replay it.
std::string Report(const Scenario &scenario, const Failure &f);

} // namespace sim
