// SPDX-License-Identifier: Apache-2.0
// Stress through the shared library: host threads calling the exports while
// a read streams and units keep announcing; Open/Close cycles with
// operations in progress; a host that never drains; blocks that cannot be
// opened. Threads and descriptors are counted from /proc, and the sanitizer
// builds run the same cases for leaks and races.
#include "StressFixture.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

using stress::BlockAllocFailure;
using stress::NowMs;
using stress::ProcessCounts;
using stress::StressTest;

// Host threads that hammer every export that is safe to call from any
// thread while another thread runs and drains the operation: status, wait,
// block counts and peeks (never dereferenced: the draining thread may free
// them), registry reads, selection of the unit already selected, refresh,
// and the summary array pointer.
class Hammer
{
  public:
    Hammer(int threads, uint32_t selected) : m_selected(selected)
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this, i] { Run(i); });
    }
    ~Hammer() { Stop(); }
    void Stop()
    {
        m_stop.store(true);
        for (auto &t : m_threads)
            if (t.joinable())
                t.join();
    }
    uint64_t Calls() const { return m_calls.load(); }

  private:
    void Run(int index)
    {
        KivInfo info;
        // Bounded in time by the owner and in count here.
        for (int turn = 0; turn < 2000000 && !m_stop.load(); ++turn) {
            GetStatus();
            WaitForStatusChange(static_cast<uint16_t>(turn % 3));
            GetNumberOfBlocks();
            GetFirstBlock();
            GetMapSumElArray();
            const int32_t n = GetNumberOfKIVs();
            for (int32_t u = 0; u <= n; ++u) // one past the end as well
                GetKivInfo(static_cast<uint32_t>(u), &info);
            ConnectToKIV(m_selected);
            if (turn % 50 == index) // discovery broadcasts at a bounded rate
                RefreshAvailableKIVs();
            m_calls.fetch_add(1, std::memory_order_relaxed);
            if (turn % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    const uint32_t m_selected;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_calls{0};
    std::vector<std::thread> m_threads;
};

TEST_F(StressTest, HostThreadsCallEveryExportWhileAReadStreams)
{
    kivsim::SimConfig sim;
    sim.announceEveryMs = 10;
    sim.strayEveryMs = 20;
    auto unit = kivsim::DefaultUnit(0);
    unit.faults.To(kivsim::Kind::Data).drop.probability = 0.005;
    ASSERT_NO_FATAL_FAILURE(StartUnits({unit, kivsim::DefaultUnit(1)}, sim));
    const ProcessCounts before = ProcessCounts::Now();
    {
        Hammer hammer(4, Selected());
        for (int i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(
                ReadExactly(1000 + i * 50000, stress::Scaled(int64_t{16} * 2048)));
        hammer.Stop();
        EXPECT_GT(hammer.Calls(), 100u);
    }
    EXPECT_GE(GetNumberOfKIVs(), 2);
    EXPECT_TRUE(ProcessCounts::SettleTo(before))
        << ProcessCounts::Now().Text() << " vs " << before.Text();
}

// Close comes while reads and writes are in progress, or while nothing is;
// every few cycles a read runs to its end and is checked. Nothing is left
// behind: the same threads and descriptors as before the first open.
TEST_F(StressTest, OpenCloseCyclesLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(StartUnits({kivsim::DefaultUnit(0)}, {}));
    Close();
    const ProcessCounts before = ProcessCounts::Now();
    static std::vector<uint8_t> source(size_t{64} * 1024, 0x5C); // outlives every write it feeds
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(Open(), KIV_OPEN_OK) << "cycle " << cycle;
        switch (cycle % 4) {
        case 0: // a long read, cut off by the close
            AccessData(1, 0, 0, 1 << 20, 0, 0, 512, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            break;
        case 1: // a write, cut off by the close
            AccessData(StrmPktAccess_Write, 0, 5000, 128, 0, 0, 512, source.data());
            break;
        case 2: // the operation left from the last cycles ends now
            CancelCurrentOperation();
            RemoveAllBlocks();
            break;
        default:
            if (cycle % 40 == 3) {
                ASSERT_NO_FATAL_FAILURE(ReadExactly(cycle * 10, 2048));
            }
            break;
        }
        Close();
    }
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    CancelCurrentOperation();
    ASSERT_NO_FATAL_FAILURE(ReadExactly(777, 4096));
    Close();
    RemoveAllBlocks();
    EXPECT_EQ(GetNumberOfBlocks(), 0);
    EXPECT_TRUE(ProcessCounts::SettleTo(before))
        << ProcessCounts::Now().Text() << " vs " << before.Text();
}

// The host does not drain during a long read: the queue grows to hold all
// of it, and every block is exact when the host finally looks.
TEST_F(StressTest, HostThatNeverDrainsGetsEveryBlock)
{
    ASSERT_NO_FATAL_FAILURE(StartUnits({kivsim::DefaultUnit(0)}, {}));
    const int64_t units = stress::Scaled(int64_t{128} * 2048);
    ASSERT_EQ(AccessData(1, 0, 0, units, 0, 0, 512, nullptr), 0);
    const int64_t end = NowMs() + 120000;
    while (GetStatus() == KIV_STATUS_IN_PROGRESS && NowMs() < end)
        WaitForStatusChange(100);
    ASSERT_EQ(GetStatus(), 0);
    EXPECT_EQ(GetNumberOfBlocks(), units / KIV_BLOCK_STATUS_COUNT);
    EXPECT_EQ(DrainAndCheck(0, units), units);
}

// Blocks cannot be opened for a while (memory exhausted): the library asks
// for the units it could not store again rather than skipping them, and the
// read ends exact once memory is back.
TEST_F(StressTest, BlockThatCannotBeOpenedIsAskedForAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartUnits({kivsim::DefaultUnit(0)}, {}));
    const int64_t units = stress::Scaled(int64_t{32} * 2048);
    ASSERT_EQ(AccessData(1, 0, 0, units, 0, 0, 512, nullptr), 0);
    const int64_t end = NowMs() + 10000;
    while (GetNumberOfBlocks() < 20 && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    {
        BlockAllocFailure failing;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_GT(failing.Refused(), 0u);
    }
    const int64_t end2 = NowMs() + 120000;
    while (GetStatus() == KIV_STATUS_IN_PROGRESS && NowMs() < end2)
        WaitForStatusChange(100);
    ASSERT_EQ(GetStatus(), 0);
    EXPECT_EQ(DrainAndCheck(0, units), units);
}

} // namespace
