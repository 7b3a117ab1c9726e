// SPDX-License-Identifier: Apache-2.0
// Faults as the host sees them: which datagrams go missing, come twice, come
// late or out of order, and what a silence or a reboot does to the request.
#include "SimFixture.h"

#include <chrono>
#include <thread>

namespace kivsimtest
{
namespace
{

using kiv::StrmPktCmd_AccessData;
using kiv::StrmPktCmd_Data;

// The qLba of each data datagram, -1 for the read result, -2 for others.
std::vector<int64_t> Shape(const std::vector<Datagram> &got)
{
    std::vector<int64_t> s;
    for (const Datagram &d : got) {
        const uint8_t cmd = d.Rec().bCmd;
        // The markers are negative so that they cannot be mistaken for the block addresses read
        // here, which start at 0. An undisturbed read of eight units gives 0, 2, 4, 6, -1.
        s.push_back(cmd == StrmPktCmd_Data ? d.Rec().qLba : cmd == StrmPktCmd_AccessData ? -1 : -2);
    }
    return s;
}

class FaultTest : public SimTest
{
  protected:
    // The fixed seed and window are set before the test's own faults, so a test can override them,
    // as the probability test does with seed 99.
    template <typename Set> void StartWith(Set set)
    {
        Start(1, [&](kivsim::UnitConfig &u) {
            u.faults.seed = 7;
            // With a window of 1, a reordered datagram falls behind one later datagram: 0, 2, 4, 6
            // becomes 2, 0, 4, 6.
            u.faults.reorderWindow = 1;
            set(u.faults);
        });
    }
    // Reads eight units of 512 bytes, which come two to a datagram. Collection goes on until 400
    // ms pass without traffic, so duplicates and stragglers are seen as well.
    std::vector<int64_t> Read8()
    {
        EXPECT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 8, 512)));
        return Shape(host.RecvUntil([](const Datagram &) { return false; }, 400));
    }
};

TEST_F(FaultTest, OutgoingDataFaultsByOrdinal)
{
    using kivsim::Faults;
    using kivsim::Kind;
    struct Case {
        const char *name;
        void (*set)(Faults &);
        std::vector<int64_t> shape;
    };
    // Ordinals start at 1 and count datagrams, not blocks: dropping data datagram 2 loses qLba 2.
    // A reboot at datagram 3 loses that one and everything after it, the result included.
    const Case cases[] = {
        {"drop", [](Faults &f) { f.To(Kind::Data).drop.at = {2}; }, {0, 4, 6, -1}},
        {"duplicate", [](Faults &f) { f.To(Kind::Data).duplicate.at = {1}; }, {0, 0, 2, 4, 6, -1}},
        {"reorder", [](Faults &f) { f.To(Kind::Data).reorder.at = {1}; }, {2, 0, 4, 6, -1}},
        {"drop the result", [](Faults &f) { f.To(Kind::Response).drop.at = {1}; }, {0, 2, 4, 6}},
        {"reboot", [](Faults &f) { f.To(Kind::Data).reboot.at = {3}; }, {0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartWith(c.set);
        EXPECT_EQ(Read8(), c.shape);
        // The next case starts a new unit, whose ordinals must count from 1 again.
        sim->Stop();
    }
}

TEST_F(FaultTest, RebootForgetsTheRequest)
{
    StartWith([](kivsim::Faults &f) { f.To(kivsim::Kind::Data).reboot.at = {2}; });
    EXPECT_EQ(Read8(), (std::vector<int64_t>{0}));
    EXPECT_EQ(Status(), 1) << "no request in hand after the reboot";
    EXPECT_EQ(sim->Stats(0).reboots, 1u);
    // The reboot rule does not fire a second time. If the reboot restarted the ordinal count, this
    // read would also end after qLba 0.
    EXPECT_EQ(Read8(), (std::vector<int64_t>{0, 2, 4, 6, -1}))
        << "the request sent again is served";
}

TEST_F(FaultTest, SilenceLosesItsDatagramThenTheStreamGoesOn)
{
    StartWith([](kivsim::Faults &f) {
        // The second data datagram, qLba 2, triggers the silence and is itself lost, which is why
        // 2 is missing from the shape below.
        f.To(kivsim::Kind::Data).silence.at = {2};
        f.silenceMs = 500;
    });
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 8, 512)));
    std::optional<Datagram> first = host.Recv(1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Rec().qLba, 0);
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    EXPECT_FALSE(host.Recv(200)) << "silent: no data, no status answer";
    // Together with the 200 ms spent in Recv this makes 600 ms, past the end of the 500 ms
    // silence.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(Shape(host.RecvUntil([](const Datagram &) { return false; }, 400)),
              (std::vector<int64_t>{4, 6, -1}));
    // Entry 0 is the read, entry 1 the status request that arrived during the silence.
    EXPECT_EQ(sim->Requests(0)[1].dropped, true);
}

TEST_F(FaultTest, DelayedResultComesBehindLaterAnswers)
{
    StartWith([](kivsim::Faults &f) {
        f.To(kivsim::Kind::Response).delay.at = {1};
        f.delayMs = 300;
    });
    // Two units fit in one datagram, so a single data datagram precedes the delayed result.
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 2, 512)));
    ASSERT_TRUE(host.Recv(1000)); // the data
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    // The status answer (-2) overtakes the result (-1), which is held for 300 ms. The 600 ms
    // timeout must stay longer than that delay, or the result would be missed.
    EXPECT_EQ(Shape(host.RecvUntil([](const Datagram &) { return false; }, 600)),
              (std::vector<int64_t>{-2, -1}));
    EXPECT_EQ(sim->Stats(0).delayed, 1u);
}

TEST_F(FaultTest, IncomingFaultsHitRequests)
{
    using kivsim::Kind;
    StartWith([](kivsim::Faults &f) {
        f.From(Kind::Status).drop.at = {1};
        f.From(Kind::Data).duplicate.at = {1};
    });
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    EXPECT_FALSE(host.Recv(200)) << "the first status request is lost";
    // This is the second status request, which the rule for ordinal 1 leaves alone.
    EXPECT_EQ(Status(), 1);
    ASSERT_TRUE(host.SendToUnit(
        Unit(), Access(kiv::StrmPktAccess_Write, 4, 2, 512, std::vector<uint8_t>(1024, 3))));
    const auto acks = host.RecvUntil([](const Datagram &) { return false; }, 300);
    ASSERT_EQ(acks.size(), 2u) << "the chunk is handled twice";
    EXPECT_EQ(acks[0].Rec().qLba, 4);
    EXPECT_EQ(acks[1].Rec().qLba, 4);
    // The 1024-byte chunk is counted once per handling, hence 2 * 1024.
    EXPECT_EQ(sim->Stats(0).bytesWritten, 2048u);
    EXPECT_TRUE(sim->Requests(0)[0].dropped);
}

TEST_F(FaultTest, ProbabilityFaultsRepeatWithTheSeed)
{
    auto run = [this] {
        StartWith([](kivsim::Faults &f) {
            f.seed = 99;
            f.To(kivsim::Kind::Data).drop.probability = 0.3;
        });
        EXPECT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 200, 512)));
        // Waiting for the result is reliable here because the drop rule covers data datagrams
        // only.
        std::vector<int64_t> s = Shape(UntilCmd(StrmPktCmd_AccessData));
        sim->Stop();
        return s;
    };
    const std::vector<int64_t> a = run();
    EXPECT_EQ(a, run());
    // 200 units make 100 data datagrams. At a drop rate of 0.3 about 70 survive, plus one entry
    // for the result, so both bounds leave ample room for chance.
    EXPECT_GT(a.size(), 50u);
    EXPECT_LT(a.size(), 95u);
}

} // namespace
} // namespace kivsimtest
