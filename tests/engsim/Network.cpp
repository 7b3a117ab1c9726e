// SPDX-License-Identifier: Apache-2.0
#include "Network.h"

#include <algorithm>
#include <sstream>

namespace sim
{

namespace
{

// Carries datagrams between the two ends by scheduling their delivery on the event queue, with
// faults drawn from one random generator. The constructor draws each link's strengths and the
// partition windows; Send then tries loss, copy, late, reorder and jitter in that order, and what
// none of them diverts goes out in order. Both links share the generator, so adding, dropping or
// moving a draw changes what a seed leads to. SetEnds must come before the first delivery, since
// calling an empty function throws.
struct MixName {
    const char *name;
    bool FaultMix::*flag;
};
// Name writes the faults in this order, whatever order Parse read them in: "late,dup" comes back
// as "dup,late".
constexpr MixName kMixNames[] = {
    {"loss", &FaultMix::loss},       {"burst", &FaultMix::burst}, {"dup", &FaultMix::dup},
    {"reorder", &FaultMix::reorder}, {"delay", &FaultMix::delay}, {"late", &FaultMix::late},
    {"part", &FaultMix::partition},
};

// Partitions are laid out before the run, over more time than any case's
// faults last.
constexpr int64_t kPartitionHorizonUs = 400'000'000;

} // namespace

std::string FaultMix::Name() const
{
    std::string out;
    for (const MixName &m : kMixNames) {
        if (this->*m.flag)
            out += (out.empty() ? "" : ",") + std::string(m.name);
    }
    return out.empty() ? "clean" : out;
}

// The result is reset first and each word adds to it. After an unknown word the flags read before
// it stay set, so a caller must not use the mix when this returns false.
bool FaultMix::Parse(const std::string &text, FaultMix *out)
{
    *out = FaultMix{};
    if (text == "clean")
        return true;
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        if (word == "all") {
            for (const MixName &m : kMixNames)
                out->*m.flag = true;
            continue;
        }
        const auto *m = std::find_if(std::begin(kMixNames), std::end(kMixNames),
                                     [&](const MixName &n) { return word == n.name; });
        if (m == std::end(kMixNames))
            return false;
        out->*m->flag = true;
    }
    return true;
}

Network::Network(EventQueue &queue, const FaultMix &mix, Random rng)
    : m_queue(queue), m_mix(mix), m_rng(rng)
{
    Configure(m_up);
    Configure(m_down);
    if (m_mix.partition) {
        // Each window starts a gap after the one before has ended: one at 1,000,000 lasting
        // 2,000,000 is followed by one no earlier than 3,500,000. The list is thus sorted and free
        // of overlaps, which Partitioned relies on.
        for (int64_t t = m_rng.Between(20'000, 3'000'000); t < kPartitionHorizonUs;) {
            const int64_t len = m_rng.Between(300'000, 12'000'000);
            m_partitions.emplace_back(t, t + len);
            t += len + m_rng.Between(500'000, 20'000'000);
        }
    }
}

// A fault outside the mix gets 0 and costs no draw, here or in Send. The lower bounds are above 0,
// so a chosen fault is never switched off by its draw.
void Network::Configure(Link &link)
{
    link.lossPm = m_mix.loss ? static_cast<uint32_t>(m_rng.Between(5, 60)) : 0;
    link.burstPm = m_mix.burst ? static_cast<uint32_t>(m_rng.Between(1, 8)) : 0;
    link.dupPm = m_mix.dup ? static_cast<uint32_t>(m_rng.Between(10, 150)) : 0;
    link.reorderPm = m_mix.reorder ? static_cast<uint32_t>(m_rng.Between(10, 100)) : 0;
    link.latePm = m_mix.late ? static_cast<uint32_t>(m_rng.Between(2, 20)) : 0;
    link.jitterUs = m_mix.delay ? m_rng.Between(100, 3000) : 0;
}

void Network::SetEnds(Deliver toUnit, Deliver toHost)
{
    m_up.deliver = std::move(toUnit);
    m_down.deliver = std::move(toHost);
}

bool Network::Partitioned(int64_t nowUs) const
{
    if (!m_faultsOn)
        return false;
    for (const auto &[from, to] : m_partitions) {
        // The windows are sorted, so the first one still ahead ends the search.
        if (nowUs < from)
            return false;
        if (nowUs < to)
            return true;
    }
    return false;
}

bool Network::Lost(Link &link, int64_t nowUs)
{
    if (Partitioned(nowUs))
        return true;
    if (link.burstLeft > 0) {
        --link.burstLeft;
        return true;
    }
    if (link.burstPm > 0 && m_rng.Chance(link.burstPm)) {
        // A draw of 5 loses this datagram and the next five to get this far, six in all. Datagrams
        // cut by a partition do not count the run down.
        link.burstLeft = static_cast<int>(m_rng.Between(2, 60));
        return true;
    }
    return link.lossPm > 0 && m_rng.Chance(link.lossPm);
}

void Network::Schedule(Link &link, Datagram d, int64_t atUs, bool held)
{
    // Points into the link, so the network must outlive its events; the receiver is the one set
    // when the datagram arrives.
    Deliver *deliver = &link.deliver;
    ++m_onWay;
    m_queue.At(atUs, [this, deliver, held, d = std::move(d)] {
        if (held)
            ++m_hits; // a copied or held-back datagram strikes whatever runs when it arrives
        // Counted off before the delivery, so the receiver does not find this datagram among those
        // on their way.
        --m_onWay;
        (*deliver)(d);
    });
}

void Network::Send(Link &link, Datagram d)
{
    const int64_t now = m_queue.Now();
    if (!m_faultsOn) {
        link.lastInOrderUs = std::max(now + kBaseDelayUs, link.lastInOrderUs);
        Schedule(link, std::move(d), link.lastInOrderUs, false);
        return;
    }
    if (Lost(link, now)) {
        ++m_hits;
        return;
    }
    // The original goes on through the checks below and may itself be held back, so the copy can
    // arrive first. A lost datagram never gets a copy.
    if (link.dupPm > 0 && m_rng.Chance(link.dupPm)) {
        Schedule(link, d, now + kBaseDelayUs + m_rng.Between(1, 3000), true);
    }
    if (link.latePm > 0 && m_rng.Chance(link.latePm)) {
        ++m_hits; // a gap now, and a stale datagram when it comes
        Schedule(link, std::move(d), now + m_rng.Between(kLateMinUs, kLateMaxUs), true);
        return;
    }
    if (link.reorderPm > 0 && m_rng.Chance(link.reorderPm)) {
        ++m_hits;
        Schedule(link, std::move(d), now + kBaseDelayUs + m_rng.Between(100, 5000), true);
        return;
    }
    if (link.jitterUs > 0) {
        // Jitter is no fault by itself; overtaking the datagram before is.
        const int64_t at = now + kBaseDelayUs + m_rng.Between(0, link.jitterUs);
        // If one datagram is due at 940 and the next at 340, the second counts as a hit and the
        // mark stays at 940, so a third due at 600 counts as well.
        if (at < link.lastJitteredUs)
            ++m_hits;
        link.lastJitteredUs = std::max(at, link.lastJitteredUs);
        Schedule(link, std::move(d), at, false);
        return;
    }
    link.lastInOrderUs = std::max(now + kBaseDelayUs, link.lastInOrderUs);
    Schedule(link, std::move(d), link.lastInOrderUs, false);
}

} // namespace sim
