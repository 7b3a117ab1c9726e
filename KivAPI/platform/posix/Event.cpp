// Automatic-reset events on POSIX: a slot with a mutex, a condition variable
// and a flag. Slots are never destroyed, so a thread still waiting when the
// event is closed wakes on memory that stays valid, sees the newer generation
// and leaves without a signal.
#include "platform/Event.h"

#include "platform/SlotHandle.h"
#include "platform/posix/ErrorMap.h"
#include "platform/posix/Timespec.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <pthread.h>

namespace plat
{

namespace
{

constexpr uint32_t kEventSlots = slot::kMaxSlots;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

struct EventSlot {
    pthread_mutex_t mutex;
    pthread_cond_t cond; // on the monotonic clock: a clock step changes no wait
    uint32_t gen = 1;
    bool open = false;
    bool signalled = false;
};

struct EventTable {
    std::mutex allocMutex;
    uint32_t nextFree = 0;
    bool allocated[kEventSlots] = {};
    EventSlot slots[kEventSlots];

    EventTable()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        for (EventSlot &s : slots) {
            pthread_mutex_init(&s.mutex, nullptr);
            pthread_cond_init(&s.cond, &attr);
        }
        pthread_condattr_destroy(&attr);
    }
};

// Never destroyed: the stream may close its event during static destruction.
EventTable &Table()
{
    static EventTable *table = new EventTable;
    return *table;
}

// The slot a handle names, or null when it cannot name one.
EventSlot *SlotOf(EventHandle e, uint32_t *gen)
{
    uint32_t index = 0;
    if (!slot::SplitHandle(e, kEventSlots, &index, gen)) {
        return nullptr;
    }
    return &Table().slots[index];
}

} // namespace

EventHandle EventCreate()
{
    EventTable &t = Table();
    std::lock_guard<std::mutex> alloc(t.allocMutex);
    for (uint32_t n = 0; n < kEventSlots; ++n) {
        const uint32_t index = (t.nextFree + n) % kEventSlots;
        if (t.allocated[index]) {
            continue;
        }
        EventSlot &slot = t.slots[index];
        pthread_mutex_lock(&slot.mutex);
        slot.open = true;
        slot.signalled = false;
        const uint32_t gen = slot.gen;
        pthread_mutex_unlock(&slot.mutex);
        t.allocated[index] = true;
        t.nextFree = (index + 1) % kEventSlots;
        return slot::MakeHandle(index, gen);
    }
    posix::SetPlatformError(EMFILE);
    return kNoEvent;
}

void EventSignal(EventHandle e)
{
    uint32_t gen = 0;
    EventSlot *slot = SlotOf(e, &gen);
    if (slot == nullptr) {
        return;
    }
    pthread_mutex_lock(&slot->mutex);
    if (slot->open && slot->gen == gen) {
        slot->signalled = true;
        // Every waiter must re-check: one of them takes the signal, and a
        // waiter of a closed generation must get the chance to leave.
        pthread_cond_broadcast(&slot->cond);
    }
    pthread_mutex_unlock(&slot->mutex);
}

bool EventWait(EventHandle e, uint32_t timeoutMs)
{
    uint32_t gen = 0;
    EventSlot *slot = SlotOf(e, &gen);
    if (slot == nullptr) {
        return false;
    }
    const timespec deadline = posix::DeadlineAfter(CLOCK_MONOTONIC, timeoutMs);
    pthread_mutex_lock(&slot->mutex);
    bool timedOut = false;
    while (slot->open && slot->gen == gen && !slot->signalled && !timedOut && timeoutMs != 0) {
        if (timeoutMs == kInfinite) {
            pthread_cond_wait(&slot->cond, &slot->mutex);
        } else {
            timedOut = pthread_cond_timedwait(&slot->cond, &slot->mutex, &deadline) == ETIMEDOUT;
        }
    }
    const bool got = slot->open && slot->gen == gen && slot->signalled;
    if (got) {
        slot->signalled = false; // automatic reset: this wait consumes the signal
    }
    pthread_mutex_unlock(&slot->mutex);
    return got;
}

void EventClose(EventHandle e)
{
    uint32_t gen = 0;
    EventSlot *slot = SlotOf(e, &gen);
    if (slot == nullptr) {
        return;
    }
    pthread_mutex_lock(&slot->mutex);
    const bool mine = slot->open && slot->gen == gen;
    if (mine) {
        slot->open = false;
        slot->signalled = false;
        slot->gen = slot::NextGeneration(slot->gen);
        pthread_cond_broadcast(&slot->cond); // waiters leave without a signal
    }
    pthread_mutex_unlock(&slot->mutex);
    if (mine) {
        EventTable &t = Table();
        std::lock_guard<std::mutex> alloc(t.allocMutex);
        t.allocated[slot - t.slots] = false;
    }
}

} // namespace plat
