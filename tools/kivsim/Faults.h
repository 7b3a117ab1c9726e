// SPDX-License-Identifier: Apache-2.0
// Decides, datagram by datagram, which faults hit it. Seeded, so that a
// failing run can be repeated; counters are per direction and kind, so that
// "the 3rd data datagram" means the same in every run.
#pragma once

#include "Sim.h"

#include <array>
#include <cstdint>
#include <random>

namespace kivsim
{

enum class Dir : int { ToHost = 0, FromHost = 1 };

struct FaultHit {
    bool drop = false;
    bool duplicate = false;
    bool reorder = false;
    bool delay = false;
    bool silence = false;
    bool reboot = false;
    bool Lost() const { return drop || silence || reboot; }
};

class FaultInjector
{
  public:
    FaultInjector(const Faults &faults, uint64_t salt);
    void Reset(const Faults &faults);
    FaultHit Decide(Dir dir, Kind kind);
    const Faults &Config() const { return m_faults; }
    // A number in [1, n], for the reorder distance.
    int Pick(int n);

  private:
    struct RuleState {
        int64_t hits = 0;
    };
    struct KindState {
        int64_t seen = 0;
        std::array<RuleState, 6> rules{};
    };
    bool Hits(const FaultRule &rule, RuleState &st, int64_t ordinal);

    Faults m_faults;
    uint64_t m_salt;
    std::mt19937_64 m_rng;
    std::array<std::array<KindState, kKindCount>, 2> m_state{};
};

} // namespace kivsim
