// SPDX-License-Identifier: Apache-2.0
// Virtual time: events ordered by their time in microseconds, then by the
// order in which they were scheduled, so that two events at the same time
// always run in the same order.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim
{

class EventQueue
{
  public:
    using Action = std::function<void()>;

    int64_t Now() const { return m_nowUs; }
    void At(int64_t atUs, Action action)
    {
        // Nothing runs in the past: an event due earlier runs now.
        m_queue.push(Event{atUs < m_nowUs ? m_nowUs : atUs, m_nextSeq++, std::move(action)});
    }
    void After(int64_t delayUs, Action action) { At(m_nowUs + delayUs, std::move(action)); }
    bool Empty() const { return m_queue.empty(); }
    int64_t NextTime() const { return m_queue.top().atUs; }
    // Runs the earliest event; the clock moves to its time first.
    void RunOne()
    {
        Event e = m_queue.top();
        m_queue.pop();
        m_nowUs = e.atUs;
        e.action();
    }

  private:
    struct Event {
        int64_t atUs;
        uint64_t seq;
        Action action;
    };
    struct Later {
        bool operator()(const Event &a, const Event &b) const
        {
            return a.atUs != b.atUs ? a.atUs > b.atUs : a.seq > b.seq;
        }
    };
    std::priority_queue<Event, std::vector<Event>, Later> m_queue;
    int64_t m_nowUs = 0;
    uint64_t m_nextSeq = 0;
};

} // namespace sim
