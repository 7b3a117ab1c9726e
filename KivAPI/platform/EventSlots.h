// SPDX-License-Identifier: Apache-2.0
// What an OS gives the event table (platform/EventTable.cpp): a lock and a
// condition variable for each slot, and one lock for the table itself. They
// are set up before their first use and never torn down, so that a thread
// still waiting when its event is closed wakes on memory that stays valid,
// also during static destruction.
#pragma once

#include "platform/SlotHandle.h"

#include <cstdint>

namespace plat::eventslots
{

constexpr uint32_t kSlots = slot::kMaxSlots;
constexpr int64_t kForever = -1;

void LockTable();
void UnlockTable();
void Lock(uint32_t index);
void Unlock(uint32_t index);
// Wakes every thread waiting on the slot.
void WakeAll(uint32_t index);
// With the slot's lock held: releases it, waits until woken or `us`
// microseconds passed (kForever: no limit), and takes it again. It may
// return early; the caller checks its condition and the time again.
void Wait(uint32_t index, int64_t us);
// Sets the platform's last error to "too many open handles".
void SetTooManyError();

} // namespace plat::eventslots
