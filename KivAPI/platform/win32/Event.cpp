// Automatic-reset events: slots of a lock, a condition variable and a flag.
// A kernel event closed under a waiter would leave it waiting on a dead (or
// reused) handle; a slot is never destroyed, so a waiter woken by the close
// sees the newer generation and leaves without a signal.
#include "platform/Event.h"

#include "platform/SlotHandle.h"
#include "platform/win32/LastError.h"

#include <windows.h>

namespace plat
{

namespace
{

constexpr uint32_t kEventSlots = slot::kMaxSlots;

// Zero is SRWLOCK_INIT and CONDITION_VARIABLE_INIT: static storage needs no
// set-up and nothing to tear down at unload.
struct EventSlot {
    SRWLOCK lock;
    CONDITION_VARIABLE cond;
    uint32_t gen;
    bool open;
    bool signalled;
};

struct EventTable {
    SRWLOCK allocLock;
    uint32_t nextFree;
    bool allocated[kEventSlots];
    EventSlot slots[kEventSlots];
};

EventTable g_table;

// Generation 0 means "never used": a slot starts at generation 1.
uint32_t Generation(const EventSlot &slot)
{
    return slot.gen == 0 ? 1 : slot.gen;
}

EventSlot *SlotOf(EventHandle e, uint32_t *gen)
{
    uint32_t index = 0;
    if (!slot::SplitHandle(e, kEventSlots, &index, gen)) {
        return nullptr;
    }
    return &g_table.slots[index];
}

bool Matches(const EventSlot &slot, uint32_t gen)
{
    return slot.open && Generation(slot) == gen;
}

} // namespace

EventHandle EventCreate()
{
    AcquireSRWLockExclusive(&g_table.allocLock);
    EventHandle h = kNoEvent;
    for (uint32_t n = 0; n < kEventSlots && h == kNoEvent; ++n) {
        const uint32_t index = (g_table.nextFree + n) % kEventSlots;
        if (g_table.allocated[index]) {
            continue;
        }
        EventSlot &slot = g_table.slots[index];
        AcquireSRWLockExclusive(&slot.lock);
        slot.gen = Generation(slot);
        slot.open = true;
        slot.signalled = false;
        h = slot::MakeHandle(index, slot.gen);
        ReleaseSRWLockExclusive(&slot.lock);
        g_table.allocated[index] = true;
        g_table.nextFree = (index + 1) % kEventSlots;
    }
    ReleaseSRWLockExclusive(&g_table.allocLock);
    if (h == kNoEvent) {
        win32::SetPlatformError(ERROR_TOO_MANY_OPEN_FILES);
    }
    return h;
}

void EventSignal(EventHandle e)
{
    uint32_t gen = 0;
    EventSlot *slot = SlotOf(e, &gen);
    if (slot == nullptr) {
        return;
    }
    AcquireSRWLockExclusive(&slot->lock);
    if (Matches(*slot, gen)) {
        slot->signalled = true;
        WakeAllConditionVariable(&slot->cond); // one takes it; the rest re-check
    }
    ReleaseSRWLockExclusive(&slot->lock);
}

bool EventWait(EventHandle e, uint32_t timeoutMs)
{
    uint32_t gen = 0;
    EventSlot *slot = SlotOf(e, &gen);
    if (slot == nullptr) {
        return false;
    }
    const ULONGLONG start = GetTickCount64();
    AcquireSRWLockExclusive(&slot->lock);
    while (Matches(*slot, gen) && !slot->signalled) {
        DWORD left = INFINITE;
        if (timeoutMs != INFINITE) {
            const ULONGLONG spent = GetTickCount64() - start;
            if (spent >= timeoutMs) {
                break;
            }
            left = static_cast<DWORD>(timeoutMs - spent);
        }
        SleepConditionVariableSRW(&slot->cond, &slot->lock, left, 0);
    }
    const bool got = Matches(*slot, gen) && slot->signalled;
    if (got) {
        slot->signalled = false; // automatic reset: this wait consumes the signal
    }
    ReleaseSRWLockExclusive(&slot->lock);
    return got;
}

void EventClose(EventHandle e)
{
    uint32_t gen = 0;
    EventSlot *slot = SlotOf(e, &gen);
    if (slot == nullptr) {
        return;
    }
    AcquireSRWLockExclusive(&slot->lock);
    const bool mine = Matches(*slot, gen);
    if (mine) {
        slot->open = false;
        slot->signalled = false;
        slot->gen = slot::NextGeneration(Generation(*slot));
        WakeAllConditionVariable(&slot->cond); // waiters leave without a signal
    }
    ReleaseSRWLockExclusive(&slot->lock);
    if (mine) {
        AcquireSRWLockExclusive(&g_table.allocLock);
        g_table.allocated[slot - g_table.slots] = false;
        ReleaseSRWLockExclusive(&g_table.allocLock);
    }
}

} // namespace plat
