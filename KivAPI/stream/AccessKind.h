// SPDX-License-Identifier: Apache-2.0
// What the engine does for an access operation. The kind is decided once,
// from the request's kind byte, when the operation starts; every later step
// asks the kind rather than comparing the byte again.
#pragma once

#include "include/KivAPI.h"

#include <cstdint>

enum class AccessKind : uint8_t {
    ReadUnits,  // units stream in and are stored in order; the unit's answer ends it
    Write,      // the host's data go out a chunk per acknowledgement
    SummaryMap, // the unit's summary map ends it
};

// The kind byte that travels in the request, the low byte of the host's
// kind: two values have a meaning of their own, every other one reads.
constexpr AccessKind AccessKindOf(uint8_t bAccess)
{
    switch (bAccess) {
    case StrmPktAccess_Write:
        return AccessKind::Write;
    case StrmPktAccess_SummaryMap:
        return AccessKind::SummaryMap;
    default:
        return AccessKind::ReadUnits;
    }
}
