// SPDX-License-Identifier: Apache-2.0
// The simulator's one source of chance: splitmix64, integer arithmetic only,
// so that a seed replays bit for bit on every machine and compiler.
#pragma once

#include <cstdint>

namespace sim
{

class Rng
{
  public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // In [lo, hi], both included.
    int64_t Range(int64_t lo, int64_t hi)
    {
        return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
    }
    // True with probability perMille / 1000.
    bool Chance(int perMille) { return perMille > 0 && static_cast<int>(Next() % 1000) < perMille; }

  private:
    uint64_t m_state;
};

} // namespace sim
