// SPDX-License-Identifier: Apache-2.0
// The simulator's one source of chance: splitmix64, integer arithmetic only,
// so that a seed gives the same run on every compiler and every machine.
#pragma once

#include <cstdint>

namespace sim
{

class Random
{
  public:
    explicit Random(uint64_t seed) : m_state(seed) {}

    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1; the modulo's bias is far below anything a run can notice.
    uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
    // lo .. hi, both included.
    int64_t Between(int64_t lo, int64_t hi)
    {
        return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1));
    }
    // True with a chance of perMille / 1000.
    bool Chance(uint32_t perMille) { return Below(1000) < perMille; }
    // A generator of its own for one part of the world, so that a part that
    // draws more or less does not shift the draws of every other part.
    Random Fork() { return Random(Next()); }

  private:
    uint64_t m_state;
};

} // namespace sim
