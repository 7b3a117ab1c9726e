// SPDX-License-Identifier: Apache-2.0
#include "Faults.h"

#include <algorithm>

namespace kivsim
{

// Turns fault rules into a verdict per datagram. Decide counts the datagram under its direction
// and kind, then passes that ordinal to Hits for six rules, which share one random generator.
// Reset reseeds the generator and zeroes the counters, so equal faults and salt give equal
// verdicts for the same sequence of Decide and Pick calls.
FaultInjector::FaultInjector(const Faults &faults, uint64_t salt) : m_salt(salt)
{
    Reset(faults);
}

void FaultInjector::Reset(const Faults &faults)
{
    m_faults = faults;
    m_rng.seed(faults.seed * 0x9E3779B97F4A7C15ull + m_salt);
    m_state = {};
}

bool FaultInjector::Hits(const FaultRule &rule, RuleState &st, int64_t ordinal)
{
    // A limit of 2 lets two hits through and then shuts the rule off; 0 shuts it off from the
    // start.
    if (!rule.Active() || (rule.limit >= 0 && st.hits >= rule.limit)) {
        return false;
    }
    bool hit = std::find(rule.at.begin(), rule.at.end(), ordinal) != rule.at.end();
    if (!hit && rule.probability > 0.0) {
        // The draw lies in [0, 1), so a probability of 1.0 hits on every draw.
        hit = std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < rule.probability;
    }
    if (hit) {
        ++st.hits;
    }
    return hit;
}

FaultHit FaultInjector::Decide(Dir dir, Kind kind)
{
    const auto &set = dir == Dir::ToHost ? m_faults.toHost : m_faults.fromHost;
    const KindFaults &f = set[static_cast<int>(kind)];
    KindState &st = m_state[static_cast<int>(dir)][static_cast<int>(kind)];
    const int64_t ordinal = ++st.seen;
    FaultHit h;
    // Every rule is consulted for every datagram, so that one rule's hits do
    // not shift the random draws of another between runs.
    h.reboot = Hits(f.reboot, st.rules[0], ordinal);
    h.silence = Hits(f.silence, st.rules[1], ordinal);
    h.drop = Hits(f.drop, st.rules[2], ordinal);
    h.duplicate = Hits(f.duplicate, st.rules[3], ordinal);
    h.delay = Hits(f.delay, st.rules[4], ordinal);
    h.reorder = Hits(f.reorder, st.rules[5], ordinal);
    return h;
}

int FaultInjector::Pick(int n)
{
    return n <= 1 ? 1 : std::uniform_int_distribution<int>(1, n)(m_rng);
}

} // namespace kivsim
