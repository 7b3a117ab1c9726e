// SPDX-License-Identifier: Apache-2.0
// Peers that do what no unit should, through the library's exports: a unit
// that never ends a read while the host does not drain, status "1" reports
// from the unit's address as fast as one thread sends them, and a flood of
// announcements from made-up addresses. Whatever they send, what the host
// gets stays exact and what the library keeps stays bounded.
#include "E2eFixture.h"
#include "Wire.h"

#include <atomic>
#include <cstdlib>

namespace e2e
{
namespace
{

// The queue holds at most 8 blocks: once full, every one of them is the host's.
constexpr int32_t kQueueBlocks = 8;
constexpr int64_t kUnitsPerBlock = KIV_BLOCK_DATA_SIZE / 512;

struct QueueCase {
    const char *name;
    int64_t count;     // 0: no count, the read runs on
    bool bEndless;     // the unit streams on past every end
    int64_t takeUnits; // what the host takes once it drains
};

void PrintTo(const QueueCase &c, std::ostream *os)
{
    *os << c.name;
}

class QueueBoundTest : public E2eTest, public ::testing::WithParamInterface<QueueCase>
{
  protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        ::setenv("KIVAPI_QUEUE_BLOCKS", std::to_string(kQueueBlocks).c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("KIVAPI_QUEUE_BLOCKS");
        E2eTest::TearDown();
    }
};

// The host takes nothing until the queue is at its bound, and the unit goes
// on sending meanwhile: the queue stays there, the refusal is traced once,
// and once the host drains, the units refused come after all, in order.
TEST_P(QueueBoundTest, StopsAtItsBoundAndLosesNothing)
{
    const QueueCase &c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.streamPastEnd = c.bEndless;
    u.patternUnits = int64_t{1} << 40;
    u.rateBytesPerSec = 20 * 1000 * 1000;
    ASSERT_NO_FATAL_FAILURE(StartUnit(u));
    ASSERT_EQ(AccessData(1, 0, 0, c.count, 0, 0, 512, nullptr), 0);
    ASSERT_TRUE(Traced("Read data queue full (8 blocks)")) << GetNumberOfBlocks();
    // Well past what the queue could hold: the unit's stream, asked for again.
    const uint64_t sent = Sim().Stats(0).dataSent;
    const int64_t end = NowMs() + 20000;
    while (Sim().Stats(0).dataSent < sent + 4 * kUnitsPerBlock && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(Sim().Stats(0).dataSent, sent + 4 * kUnitsPerBlock);
    EXPECT_EQ(GetNumberOfBlocks(), kQueueBlocks);
    EXPECT_EQ(Trace().Count("Read data queue full"), 1);

    Drained d;
    const int64_t drainEnd = NowMs() + 30000;
    int64_t units = 0;
    while (units < c.takeUnits && NowMs() < drainEnd) {
        WaitForStatusChange(20);
        while (const KivDataBlock *b = GetFirstBlock()) {
            d.Add(*b);
            units += b->qUnitCount;
            RemoveFirstBlock();
        }
    }
    ASSERT_GE(units, c.takeUnits);
    EXPECT_TRUE(d.contiguous);
    EXPECT_EQ(d.blocks.front().first, 0);
    EXPECT_EQ(FirstDifference(d.bytes, Pattern(0, units)), -1);
    if (c.count > 0 && !c.bEndless) {
        EXPECT_EQ(units, c.count);
        EXPECT_EQ(RunToEnd(&d), 0);
    }
    CancelCurrentOperation();
}

INSTANTIATE_TEST_SUITE_P(Hostile, QueueBoundTest,
                         ::testing::Values(
                             // Larger than the bound, from a unit that ends it.
                             QueueCase{"ReadOfACount", 5 * kQueueBlocks *kUnitsPerBlock, false,
                                       5 * kQueueBlocks *kUnitsPerBlock},
                             QueueCase{"ReadOfNoCountFromAnEndlessUnit", 0, true,
                                       5 * kQueueBlocks *kUnitsPerBlock}),
                         [](const auto &info) { return std::string(info.param.name); });

// A flood of status "1" reports from the unit's own address: each would have
// the request sent again, and the unit start its stream over. The read
// stays exact, and the unit hears a request per resend gap at most, not one
// per report.
TEST_F(E2eTest, StatusOneFloodCostsNoRequestPerReport)
{
    // Slow enough that the flood has time to come while the read runs.
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.rateBytesPerSec = 16 * 1000 * 1000;
    ASSERT_NO_FATAL_FAILURE(StartUnit(u));
    constexpr int64_t kUnits = 16384; // 8 MiB
    uint8_t abIdle[kiv::kStrmDataOffset];
    const int n = kivsim::BuildStatusAnswer(abIdle, 1);
    const std::vector<uint8_t> idle(abIdle, abIdle + n);
    ASSERT_EQ(AccessData(1, 0, 0, kUnits, 0, 0, 512, nullptr), 0);
    ASSERT_TRUE(Sim().WaitForRequests(0, 1, 5000));
    const kivsim::Endpoint host = Host();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reports{0};
    std::thread flooder([&] {
        const int64_t end = NowMs() + 30000;
        for (int i = 0; i < 400000 && !stop.load() && NowMs() < end; ++i)
            if (Sim().SendRaw({Sim().UnitAddress(0), kiv::KIV_PORT_UNIT}, host, idle))
                reports.fetch_add(1);
    });
    Drained d;
    const int32_t status = RunToEnd(&d);
    stop.store(true);
    flooder.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(d.contiguous);
    EXPECT_EQ(FirstDifference(d.bytes, Pattern(0, kUnits)), -1);
    ASSERT_GT(reports.load(), 1000u) << "the flood did not come";
    const size_t requests = Logged(kiv::StrmPktCmd_AccessData).size();
    EXPECT_LT(requests * 100, reports.load())
        << requests << " requests for " << reports << " reports";
}

// The index of the listed unit with this unit's record, or -1.
int IndexOf(const kivsim::UnitConfig &u)
{
    for (int i = GetNumberOfKIVs() - 1; i >= 0; --i) {
        KivInfo info{};
        if (GetKivInfo(static_cast<uint32_t>(i), &info) == 1 &&
            info.dwKivTerminal == u.dwKivTerminal && std::string(info.szKivStr2) == u.kivStr2)
            return i;
    }
    return -1;
}

// Made-up units announce themselves until the registry's room for units
// that come unasked is full, before the second real unit has said a word;
// that unit answers a discovery and is listed all the same.
TEST_F(E2eTest, RealUnitGetsIntoARegistryFilledByAFlood)
{
    kivsim::SimConfig sc;
    sc.units = {kivsim::DefaultUnit(0), kivsim::DefaultUnit(1)};
    sc.units[1].silent = true; // hears Open's discovery, answers none yet
    sc.maxRunMs = 60000;
    kivsim::Simulator sim(sc);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    int64_t end = NowMs() + 5000;
    while (IndexOf(sc.units[0]) < 0 && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(IndexOf(sc.units[0]), 0);
    ASSERT_TRUE(sim.WaitForRequests(1, 1, 5000)); // the discovery
    const kivsim::Endpoint host = *sim.LastHost(1);
    kivsim::UnitConfig fake = kivsim::DefaultUnit(2);
    fake.dwKivTerminal = 0xF100D;
    const std::vector<uint8_t> ann = kivsim::BuildAnnouncement(fake);
    // More than the room holds; each address once, as a flood of made-up
    // addresses comes.
    constexpr int kFlood = 4200;
    for (int i = 0; i < kFlood; ++i) {
        const std::string from = "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(sim.SendRaw({from, kiv::KIV_PORT_UNIT}, host, ann)) << from;
    }
    end = NowMs() + 10000;
    while (GetNumberOfKIVs() < 4096 && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(GetNumberOfKIVs(), 4096);
    ASSERT_LT(IndexOf(sc.units[1]), 0);

    sim.SetSilent(1, false);
    ASSERT_EQ(RefreshAvailableKIVs(), 0);
    end = NowMs() + 5000;
    while (IndexOf(sc.units[1]) < 0 && NowMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int index = IndexOf(sc.units[1]);
    ASSERT_GE(index, 0) << GetNumberOfKIVs() << " listed";
    ASSERT_EQ(ConnectToKIV(static_cast<uint32_t>(index)), 1);
    ASSERT_EQ(AccessData(1, 0, 0, 4, 0, 0, 512, nullptr), 0);
    Drained d;
    EXPECT_EQ(RunToEnd(&d), 0);
    EXPECT_EQ(d.bytes, Pattern(0, 4));
    EXPECT_GT(sim.Stats(1).accessRequests, 0u) << "the read went to the unit listed last";
    Close();
    sim.Stop();
}

} // namespace
} // namespace e2e
