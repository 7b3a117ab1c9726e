// SPDX-License-Identifier: Apache-2.0
// The stress suite's fixture: simulated units at 127.0.0.2 and up, the
// shared library bound to 127.0.0.1 through a registry tree of the test's
// own, inside a private network namespace; counts of the process's threads
// and descriptors; and a switch that makes the data blocks' allocation fail.
#pragma once

#include "KivAPI.h"
#include "Sim.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace stress
{

inline int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Sanitizer builds move less data through the same cases, and peers flood
// them more slowly: an instrumented receive thread on a 2-core machine
// cannot take 50000 announcements a second against a full registry, and
// the read under such a flood never got its data.
#ifdef KIV_STRESS_SMALL
constexpr int64_t kSizeDivisor = 4;
constexpr int64_t kRateDivisor = 8;
#else
constexpr int64_t kSizeDivisor = 1;
constexpr int64_t kRateDivisor = 1;
#endif
constexpr int64_t Scaled(int64_t units)
{
    return units / kSizeDivisor;
}

// Threads and open descriptors of this process, from /proc/self.
struct ProcessCounts {
    int threads = 0;
    int fds = 0;
    static ProcessCounts Now();
    // Waits (at most 5 s) until the counts are back at `before`: a worker
    // that acknowledged its stop may take a moment to end.
    static bool SettleTo(const ProcessCounts &before);
    std::string Text() const;
    bool operator==(const ProcessCounts &o) const { return threads == o.threads && fds == o.fds; }
};

// While it lives, allocating a data block record fails, as when memory is
// exhausted. Only allocations of a block's size are refused, so the rest of
// the process (the simulated unit included) goes on as before.
class BlockAllocFailure
{
  public:
    BlockAllocFailure();
    ~BlockAllocFailure();
    BlockAllocFailure(const BlockAllocFailure &) = delete;
    BlockAllocFailure &operator=(const BlockAllocFailure &) = delete;
    uint64_t Refused() const; // allocations refused so far
};

class StressTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the units, opens the library, waits until they have announced
    // themselves and selects the first of them.
    void StartUnits(const std::vector<kivsim::UnitConfig> &units, kivsim::SimConfig sim);
    // Reads `count` 512-byte units from `lba`, draining while it runs, and
    // checks every byte against the pattern.
    void ReadExactly(int64_t lba, int64_t count);
    // Drains the queue, checking that it holds `count` units from `lba` on,
    // contiguous and exact; returns the units that were right.
    int64_t DrainAndCheck(int64_t lba, int64_t count);

    kivsim::Simulator &Sim() { return *m_sim; }
    uint32_t Selected() const { return m_selected; } // registry index of the unit

  private:
    kivtest::LoopbackRegistry m_registry;
    std::unique_ptr<kivsim::Simulator> m_sim;
    uint32_t m_selected = 0;
};

} // namespace stress
