// SPDX-License-Identifier: Apache-2.0
// Automatic-reset events, the same on every OS: slots of a flag under the
// OS's lock and condition variable (platform/EventSlots.h). A kernel event
// closed under a waiter would leave it waiting on a dead or reused handle; a
// slot is never destroyed, so a waiter woken by the close sees the newer
// generation and leaves without a signal.
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/EventSlots.h"

namespace plat
{

namespace
{

using namespace eventslots;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Plain data in static storage, zero before any code runs: no set-up, and
// nothing torn down at process end or unload while a thread may still wait.
struct SlotState {
    uint32_t gen; // 0 means "never used": a slot starts at generation 1
    bool open;
    bool signalled;
};

struct TableState {
    uint32_t nextFree;
    bool allocated[kSlots];
    SlotState slots[kSlots];
};

TableState g_table;

uint32_t Generation(const SlotState &s)
{
    return s.gen == 0 ? 1 : s.gen;
}

bool Matches(const SlotState &s, uint32_t gen)
{
    return s.open && Generation(s) == gen;
}

// The slot a handle names, locked while this lives; `state` is null when the
// handle cannot name a slot, and `matches` tells whether it is still the
// handle's generation.
struct LockedSlot {
    explicit LockedSlot(EventHandle e)
    {
        if (slot::SplitHandle(e, kSlots, &index, &gen)) {
            Lock(index);
            state = &g_table.slots[index];
            matches = Matches(*state, gen);
        }
    }
    ~LockedSlot()
    {
        if (state != nullptr) {
            Unlock(index);
        }
    }
    LockedSlot(const LockedSlot &) = delete;
    LockedSlot &operator=(const LockedSlot &) = delete;

    // Again after a wait: the event may have been closed meanwhile.
    void Recheck() { matches = state != nullptr && Matches(*state, gen); }

    uint32_t index = 0;
    uint32_t gen = 0;
    SlotState *state = nullptr;
    bool matches = false;
};

} // namespace

EventHandle EventCreate()
{
    LockTable();
    EventHandle h = kNoEvent;
    for (uint32_t n = 0; n < kSlots && h == kNoEvent; ++n) {
        const uint32_t index = (g_table.nextFree + n) % kSlots;
        if (g_table.allocated[index]) {
            continue;
        }
        SlotState &s = g_table.slots[index];
        Lock(index);
        s.gen = Generation(s);
        s.open = true;
        s.signalled = false;
        h = slot::MakeHandle(index, s.gen);
        Unlock(index);
        g_table.allocated[index] = true;
        g_table.nextFree = (index + 1) % kSlots;
    }
    UnlockTable();
    if (h == kNoEvent) {
        SetTooManyError();
    }
    return h;
}

void EventSignal(EventHandle e)
{
    LockedSlot s(e);
    if (s.matches) {
        s.state->signalled = true;
        // Every waiter must re-check: one of them takes the signal, and a
        // waiter of a closed generation must get the chance to leave.
        WakeAll(s.index);
    }
}

bool EventWait(EventHandle e, uint32_t timeoutMs)
{
    // On the monotonic clock: a step of the wall clock changes no wait.
    const int64_t start = MonotonicUs();
    const int64_t limit = static_cast<int64_t>(timeoutMs) * 1000;
    LockedSlot s(e);
    while (s.matches && !s.state->signalled) {
        int64_t left = kForever;
        if (timeoutMs != kInfinite) {
            const int64_t spent = MonotonicUs() - start;
            if (spent >= limit) {
                break;
            }
            left = limit - spent;
        }
        Wait(s.index, left);
        s.Recheck();
    }
    const bool got = s.matches && s.state->signalled;
    if (got) {
        s.state->signalled = false; // automatic reset: this wait consumes the signal
    }
    return got;
}

void EventClose(EventHandle e)
{
    uint32_t index = 0;
    {
        LockedSlot s(e);
        if (!s.matches) {
            return;
        }
        s.state->open = false;
        s.state->signalled = false;
        s.state->gen = slot::NextGeneration(Generation(*s.state));
        WakeAll(s.index); // waiters leave without a signal
        index = s.index;
    }
    LockTable();
    g_table.allocated[index] = false;
    UnlockTable();
}

} // namespace plat
