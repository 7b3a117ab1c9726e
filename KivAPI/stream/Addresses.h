// SPDX-License-Identifier: Apache-2.0
// Arithmetic on addresses that come from the wire.
#pragma once

#include <cstdint>

// A unit's address plus a count, wrapping instead of overflowing: both come
// from the wire, and an overflow of signed values is undefined.
inline int64_t AddWrapping(int64_t a, int64_t b)
{
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
