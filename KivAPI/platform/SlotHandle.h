// SPDX-License-Identifier: Apache-2.0
// Handles of the platform layers' slot tables (sockets, events, registry
// keys): a slot index and the slot's generation packed into one positive
// integer. Slots are never freed; closing a handle moves its
// slot to the next generation, so a stale handle no longer matches anything.
#pragma once

#include <cstdint>

namespace plat::slot
{

constexpr uint32_t kSlotIndexBits = 11;
constexpr uint32_t kMaxSlots = 1u << kSlotIndexBits;
// 20 bits of generation keep the handle positive in a 32-bit intptr_t.
constexpr uint32_t kGenerationMask = (1u << 20) - 1;

// The next generation; 0 is skipped so that no handle is 0 or negative.
inline uint32_t NextGeneration(uint32_t gen)
{
    gen = (gen + 1) & kGenerationMask;
    return gen == 0 ? 1 : gen;
}

inline intptr_t MakeHandle(uint32_t index, uint32_t gen)
{
    return static_cast<intptr_t>((gen << kSlotIndexBits) | index);
}

// False for a value that cannot be a handle of a table with `slots` slots.
inline bool SplitHandle(intptr_t h, uint32_t slots, uint32_t *index, uint32_t *gen)
{
    if (h <= 0) {
        return false;
    }
    const auto v = static_cast<uintptr_t>(h);
    *index = static_cast<uint32_t>(v & (kMaxSlots - 1));
    *gen = static_cast<uint32_t>(v >> kSlotIndexBits);
    return *index < slots && *gen != 0 && *gen <= kGenerationMask;
}

} // namespace plat::slot
