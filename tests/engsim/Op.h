// SPDX-License-Identifier: Apache-2.0
// One operation of the simulated host: what it asked for, and what came of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim
{

enum class OpKind : uint8_t { Read, Write, Map };

struct Op {
    int index = 0;
    OpKind kind = OpKind::Read;
    int64_t lba = 0;
    int64_t count = 0;
    uint16_t unitSize = 512;
    std::vector<uint8_t> data; // a write's units
    int32_t recoveryFloorMs = 0;
    int64_t cancelAfterUs = -1; // the host cancels this long after the start; -1: never
    bool clearAfterCancel = false;

    // What happened.
    int64_t startUs = 0, endUs = 0;
    // Requests the unit still held from earlier operations, and datagrams on
    // their way either way.
    uint64_t heldAtStart = 0;
    int64_t staleFromUs = 0; // data sent from then on may still arrive
    int64_t liveFromUs = 0;  // the later of the start and the faults' end
    int32_t result = 0;
    bool cancelled = false;
    int64_t handed = 0; // units handed out to the host, in order
    uint64_t requests = 0, statusRequests = 0, hits = 0;
    uint64_t storeRefusals = 0; // stretches of data no block could take
    std::string trace;          // the engine's trace during the operation

    int64_t Chunks() const;
    std::string Describe() const;
};

struct Failure {
    int op = -1;
    std::string invariant;
    std::string detail;
};

} // namespace sim
