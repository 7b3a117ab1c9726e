// SPDX-License-Identifier: Apache-2.0
#include "World.h"

#include <algorithm>

namespace sim
{

void World::At(int64_t atUs, std::function<void()> fn)
{
    m_events.push(Event{atUs < m_nowUs ? m_nowUs : atUs, m_seq++, std::move(fn)});
}

void World::RunUntil(int64_t limitUs, const std::function<bool()> &until)
{
    while (!m_events.empty() && !until()) {
        if (m_events.top().atUs > limitUs) {
            m_nowUs = limitUs;
            return;
        }
        Event e = m_events.top();
        m_events.pop();
        m_nowUs = e.atUs;
        e.fn();
    }
}

void World::Partition(int64_t fromUs, int64_t toUs)
{
    m_partitions.emplace_back(fromUs, toUs);
}

bool World::Partitioned(int64_t atUs) const
{
    for (const auto &p : m_partitions)
        if (atUs >= p.first && atUs < p.second)
            return true;
    return false;
}

// The base trip is 30 to 90 us each way, first in first out; faults hold a
// datagram back, copy it or take it away.
void World::Send(bool bToUnit, const Bytes &d, bool bAnswer,
                 std::function<void(const Bytes &)> deliver)
{
    ++(bToUnit ? datagramsToUnit : datagramsToHost);
    int64_t &last = m_lastInOrderUs[bToUnit ? 0 : 1];
    const int64_t trip = std::max(m_nowUs + m_rng.Range(30, 90), last);
    last = trip;
    if (!FaultsOn()) {
        At(trip, [deliver, d] { deliver(d); });
        return;
    }
    const Faults &f = m_faults;
    int &burst = m_burstLeft[bToUnit ? 0 : 1];
    if (Partitioned(m_nowUs) || burst > 0) {
        burst = burst > 0 ? burst - 1 : 0;
        ++faultEvents;
        return;
    }
    if (m_rng.Chance(f.burstPerMille)) {
        burst = static_cast<int>(m_rng.Range(2, 11));
        ++faultEvents;
        return;
    }
    if (m_rng.Chance(f.lossPerMille)) {
        ++faultEvents;
        return;
    }
    int64_t at = trip;
    if (m_rng.Chance(f.reorderPerMille)) {
        at += m_rng.Range(200, 3000);
        ++faultEvents;
    }
    // Only the unit's answers come very late: a write chunk or a read's data
    // held that long would be another operation's by then, which no host
    // can tell from the wire.
    if (!bToUnit && bAnswer && m_rng.Chance(f.latePerMille)) {
        at += m_rng.Range(7000000, 20000000);
        ++faultEvents;
        At(at, [this, deliver, d] {
            ++lateArrivals;
            deliver(d);
        });
    } else {
        At(at, [deliver, d] { deliver(d); });
    }
    if (m_rng.Chance(f.dupPerMille)) {
        ++faultEvents;
        At(at + m_rng.Range(0, 2000), [deliver, d] { deliver(d); });
    }
}

} // namespace sim
