// SPDX-License-Identifier: Apache-2.0
// Virtual time and the network between the host and one unit. Events run in
// the order of their time, then of their scheduling; nothing reads a wall
// clock. The network applies the case's faults to each datagram while they
// are on, and delivers it clean once they have stopped.
#pragma once

#include "Rng.h"

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim
{

using Bytes = std::vector<uint8_t>;

// What the network may do to a datagram, in thousandths.
struct Faults {
    int lossPerMille = 0;
    int burstPerMille = 0; // starts a run of 3 to 12 lost datagrams
    int dupPerMille = 0;
    int reorderPerMille = 0;   // held back 0.2 to 3 ms
    int latePerMille = 0;      // answers (not data) held 7 to 20 s: later than any timeout
    int partitionPerMille = 0; // per operation: both ways cut for 0.5 to 4 s
};

class World
{
  public:
    explicit World(uint64_t seed) : m_rng(seed) {}

    int64_t Now() const { return m_nowUs; }
    Rng &Chance() { return m_rng; }
    void At(int64_t atUs, std::function<void()> fn);
    // Runs events until `until` says stop or none is left before limitUs.
    void RunUntil(int64_t limitUs, const std::function<bool()> &until);

    // The network. Faults apply until FaultsStop().
    void SetFaults(const Faults &f) { m_faults = f; }
    void FaultsOnUntil(int64_t untilUs) { m_faultsUntilUs = untilUs; }
    bool FaultsOn() const { return m_nowUs < m_faultsUntilUs; }
    void Partition(int64_t fromUs, int64_t toUs);
    // bToUnit: host to unit. bAnswer: a unit's answer that is not data.
    void Send(bool bToUnit, const Bytes &d, bool bAnswer,
              std::function<void(const Bytes &)> deliver);

    uint64_t datagramsToUnit = 0;
    uint64_t datagramsToHost = 0;
    uint64_t faultEvents = 0;  // datagrams lost, copied, held back or held late
    uint64_t lateArrivals = 0; // answers held late, as they arrive

  private:
    struct Event {
        int64_t atUs;
        uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Event &o) const
        {
            return atUs != o.atUs ? atUs > o.atUs : seq > o.seq;
        }
    };
    bool Partitioned(int64_t atUs) const;

    Rng m_rng;
    int64_t m_nowUs = 1000000;
    uint64_t m_seq = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<>> m_events;
    Faults m_faults;
    int64_t m_faultsUntilUs = 0;
    int m_burstLeft[2] = {0, 0};
    int64_t m_lastInOrderUs[2] = {0, 0}; // a path keeps its datagrams in order
    std::vector<std::pair<int64_t, int64_t>> m_partitions;
};

} // namespace sim
