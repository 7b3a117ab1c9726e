// SPDX-License-Identifier: Apache-2.0
#include "StressFixture.h"

#include "support/FailingAlloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <thread>

// ------------------------------------------------ block allocation failure

namespace
{

// The queue allocates each block record inside a list node: the record
// plus the node's links. Nothing else in the process asks for that size.
constexpr size_t kBlockRecordSize = sizeof(KivDataBlock);
constexpr size_t kNodeSlack = 64;

std::atomic<uint64_t> g_nRefused{0};

// The shared library's allocations come through the replaced new too.
bool RefuseBlocks(size_t n)
{
    if (n < kBlockRecordSize || n > kBlockRecordSize + kNodeSlack)
        return false;
    g_nRefused.fetch_add(1);
    return true;
}

} // namespace

namespace stress
{

BlockAllocFailure::BlockAllocFailure()
{
    g_nRefused.store(0);
    kivtest::SetRefuseAlloc(&RefuseBlocks);
}

BlockAllocFailure::~BlockAllocFailure()
{
    kivtest::SetRefuseAlloc(nullptr);
}

uint64_t BlockAllocFailure::Refused() const
{
    return g_nRefused.load();
}

// ------------------------------------------------ process counts

namespace
{

int CountEntries(const char *dir)
{
    DIR *d = ::opendir(dir);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = ::readdir(d))
        n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
    return n;
}

} // namespace

ProcessCounts ProcessCounts::Now()
{
    ProcessCounts c;
    c.threads = CountEntries("/proc/self/task");
    c.fds = CountEntries("/proc/self/fd") - 1; // less the listing's own descriptor
    return c;
}

bool ProcessCounts::SettleTo(const ProcessCounts &before)
{
    const int64_t end = NowMs() + 5000;
    while (!(Now() == before)) {
        if (NowMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ProcessCounts::Text() const
{
    return std::to_string(threads) + " threads, " + std::to_string(fds) + " descriptors";
}

// ------------------------------------------------ the fixture

namespace
{

// Checks drained blocks against the pattern, in order, as they come.
struct Checker {
    explicit Checker(int64_t lba) : next(lba) {}
    int64_t next;
    int64_t good = 0;
    bool broken = false;
    std::vector<uint8_t> expected;

    void Drain()
    {
        while (const KivDataBlock *b = GetFirstBlock()) {
            Check(*b);
            RemoveFirstBlock();
        }
    }
    void Check(const KivDataBlock &b)
    {
        expected.resize(static_cast<size_t>(b.qUnitCount) * 512);
        kivsim::FillPattern(b.qStartLba, b.qUnitCount, 512, expected.data());
        const bool ok = !broken && b.qStartLba == next && b.dwUnitSize == 512 &&
                        std::memcmp(b.abData, expected.data(), expected.size()) == 0;
        if (!ok && !broken) {
            ADD_FAILURE() << "block at " << b.qStartLba << " (" << b.qUnitCount
                          << " units) is not the exact continuation of " << next;
            broken = true;
        }
        if (ok)
            good += b.qUnitCount;
        next = b.qStartLba + b.qUnitCount;
    }
};

// The registry index of the unit with this terminal number, once at least
// `atLeast` units are listed; -1 before.
int32_t IndexOf(uint32_t dwKivTerminal, int atLeast)
{
    const int32_t n = GetNumberOfKIVs();
    if (n < atLeast)
        return -1;
    KivInfo info;
    for (int32_t i = 0; i < n; ++i)
        if (GetKivInfo(static_cast<uint32_t>(i), &info) == 1 && info.dwKivTerminal == dwKivTerminal)
            return i;
    return -1;
}

} // namespace

void StressTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
}

void StressTest::TearDown()
{
    CancelCurrentOperation();
    Close();
    RemoveAllBlocks();
    if (m_sim) {
        if (HasFailure())
            std::fprintf(stderr, "%s\n", m_sim->StatsText().c_str());
        m_sim->Stop();
    }
    m_sim.reset();
}

void StressTest::StartUnits(const std::vector<kivsim::UnitConfig> &units, kivsim::SimConfig sim)
{
    sim.units = units;
    // Within the cases' time limit, unless the case asks for longer (the soak).
    if (sim.maxRunMs == kivsim::SimConfig{}.maxRunMs)
        sim.maxRunMs = 280000;
    m_sim = std::make_unique<kivsim::Simulator>(sim);
    std::string error;
    ASSERT_TRUE(m_sim->Start(&error)) << error;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    // The registry outlives a close, so a program that runs several cases
    // may list units of earlier ones: the unit is found by its record.
    const int64_t end = NowMs() + 5000;
    int32_t index = -1;
    while (index < 0 && NowMs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        index = IndexOf(units.front().dwKivTerminal, static_cast<int>(units.size()));
    }
    ASSERT_GE(index, 0) << "the units did not announce themselves";
    ASSERT_EQ(ConnectToKIV(static_cast<uint32_t>(index)), 1);
    m_selected = static_cast<uint32_t>(index);
    RemoveAllBlocks();
}

void StressTest::ReadExactly(int64_t lba, int64_t count)
{
    ASSERT_EQ(AccessData(1, 0, lba, count, 0, 0, 512, nullptr), 0);
    Checker c(lba);
    const int64_t end = NowMs() + 120000;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    while (status == KIV_STATUS_IN_PROGRESS && NowMs() < end) {
        status = WaitForStatusChange(20);
        c.Drain();
    }
    c.Drain();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(c.good, count) << "read at " << lba;
}

int64_t StressTest::DrainAndCheck(int64_t lba, int64_t count)
{
    Checker c(lba);
    c.Drain();
    EXPECT_EQ(c.next, lba + count);
    return c.good;
}

} // namespace stress
