// SPDX-License-Identifier: Apache-2.0
// The simulated network between the engine and its unit: one link each way,
// each with a mix of faults drawn from the case's seed, and partitions that
// cut both ways at once. Once the faults are stopped every datagram goes
// through after a fixed delay and in order; those held back before still
// arrive when their time comes.
#pragma once

#include "EventQueue.h"
#include "SimRandom.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim
{

// Which faults a case's network has; the strengths come from the seed.
struct FaultMix {
    bool loss = false;      // datagrams lost one at a time
    bool burst = false;     // runs of datagrams lost together
    bool dup = false;       // a second copy, a little later
    bool reorder = false;   // one datagram held back a little
    bool delay = false;     // a longer delay with jitter, which reorders too
    bool late = false;      // held 7 to 20 s: past the resend and the operation's end
    bool partition = false; // both directions cut for a while

    std::string Name() const;
    static bool Parse(const std::string &text, FaultMix *out);
};

struct Datagram {
    std::vector<uint8_t> bytes;
    // The host's operation that sent it, or that the unit's answer is for:
    // the simulator's own bookkeeping, never on the wire.
    int op = -1;
};

class Network
{
  public:
    using Deliver = std::function<void(const Datagram &)>;

    Network(EventQueue &queue, const FaultMix &mix, Random rng);
    void SetEnds(Deliver toUnit, Deliver toHost);

    void SendToUnit(Datagram d) { Send(m_up, std::move(d)); }
    void SendToHost(Datagram d) { Send(m_down, std::move(d)); }

    void StopFaults() { m_faultsOn = false; }
    bool FaultsOn() const { return m_faultsOn; }
    bool Partitioned(int64_t nowUs) const;
    // Faults that struck so far: datagrams lost (when sent), copies (when
    // they arrive), held-back datagrams (both: a gap, then a stale one),
    // jittered datagrams that overtook the one before.
    uint64_t Hits() const { return m_hits; }
    // Datagrams on their way now, either way.
    uint64_t OnTheirWay() const { return m_onWay; }
    // The longest a datagram can be on its way.
    int64_t MaxHoldUs() const { return m_mix.late ? kLateMaxUs : kShortHoldMaxUs; }

    static constexpr int64_t kBaseDelayUs = 40;
    static constexpr int64_t kLateMinUs = 7'000'000;
    static constexpr int64_t kLateMaxUs = 20'000'000;
    static constexpr int64_t kShortHoldMaxUs = 10'000; // reordered, jittered, copied

  private:
    struct Link {
        Deliver deliver;
        uint32_t lossPm = 0, burstPm = 0, dupPm = 0, reorderPm = 0, latePm = 0;
        int64_t jitterUs = 0;
        int burstLeft = 0;
        int64_t lastInOrderUs = 0; // in-order datagrams never overtake each other
        int64_t lastJitteredUs = 0;
    };
    void Configure(Link &link);
    void Send(Link &link, Datagram d);
    bool Lost(Link &link, int64_t nowUs);
    void Schedule(Link &link, Datagram d, int64_t atUs, bool held);

    EventQueue &m_queue;
    FaultMix m_mix;
    Random m_rng;
    Link m_up, m_down;
    std::vector<std::pair<int64_t, int64_t>> m_partitions; // [from, to) in µs
    bool m_faultsOn = true;
    uint64_t m_hits = 0;
    uint64_t m_onWay = 0;
};

} // namespace sim
