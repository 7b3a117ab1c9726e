// SPDX-License-Identifier: Apache-2.0
// Discovery and announcements: each unit answers the broadcast from its own
// address with its own record; the requester rule holds.
#include "SimFixture.h"
#include "Wire.h"

#include <cstdlib>
#include <set>

namespace kivsimtest
{
namespace
{

// Runs simulated units and talks to them over UDP, checking who answers a discovery request, from
// which address and with what record. The fixture tests start the units, send through a HostSocket
// and then read the answers; an expected silence is a Recv that must time out. Records are
// compared with the configuration the simulator holds for that unit, with Text cutting strings out
// of their fixed-width fields. Two tests work without the fixture: one calls the requester rule
// directly, the other expects a Simulator to refuse its configuration at start.
std::string Text(const std::vector<uint8_t> &d, int off, int size)
{
    // Offsets count from the start of the record, so the packet header is skipped here.
    const char *p = reinterpret_cast<const char *>(d.data() + kiv::kPktHdrSize + off);
    // A full field has no terminator, so the scan stops after size bytes at the latest.
    return std::string(p, strnlen(p, static_cast<size_t>(size)));
}

TEST_F(SimTest, BroadcastDiscoveryIsAnsweredByEveryUnitWithItsRecord)
{
    Start(3, [](kivsim::UnitConfig &u) {
        u.wKivVersion = 0x0203;
        u.bM3 = 9;
    });
    ASSERT_TRUE(host.SendTo("255.255.255.255", kiv::KIV_PORT_UNIT, Discover()));
    // Keyed by sender, because the answers may come in any order. Two answers from one unit would
    // share an entry and leave another unit's count at 0 below.
    std::map<std::string, Datagram> byUnit;
    for (int i = 0; i < 3; ++i) {
        std::optional<Datagram> d = host.Recv(2000);
        ASSERT_TRUE(d) << "answers so far: " << byUnit.size();
        byUnit[d->fromAddr] = *d;
    }
    EXPECT_FALSE(host.Recv(200)) << "one answer per unit";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(byUnit.count(Unit(i)), 1u) << Unit(i);
        const Datagram &d = byUnit[Unit(i)];
        const kivsim::UnitConfig &c = sim->Config(i);
        namespace f = kiv::kivinfo;
        EXPECT_EQ(d.fromPort, kiv::KIV_PORT_UNIT);
        ASSERT_EQ(d.bytes.size(), 661u);
        // The length is little-endian: 661 is 0x0295, sent as 95 02 behind the signature 2. The 2
        // at index 4 is the packet type.
        EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 7),
                  (std::vector<uint8_t>{2, 0x95, 0x02, 0, 2, 0, 0}));
        EXPECT_EQ(Text(d.bytes, f::szKivStr1, f::szKivStr1Size), c.kivStr1);
        EXPECT_EQ(Text(d.bytes, f::szKivStr2, f::szKivStr2Size), c.kivStr2);
        EXPECT_EQ(Text(d.bytes, f::szSourceStr2, f::szSourceStr2Size), c.sourceStr2);
        const uint8_t *rec = d.bytes.data() + 7;
        EXPECT_EQ(kiv::LoadLe16(rec + f::wKivVersion), 0x0203);
        // Terminal numbers start at 1, so unit 0 reports 1.
        EXPECT_EQ(kiv::LoadLe32(rec + f::dwKivTerminal), static_cast<uint32_t>(i + 1));
        EXPECT_EQ(kiv::LoadLe32(rec + f::dwZek), c.dwZek);
        EXPECT_EQ(rec[f::bM3], 9);
    }
    // If the units shared one text, the comparisons above could not tell a unit that answers with
    // another unit's record.
    EXPECT_NE(sim->Config(0).kivStr2, sim->Config(1).kivStr2);
}

TEST_F(SimTest, DiscoverySentToOneUnitIsAnsweredByThatUnitOnly)
{
    Start(2);
    ASSERT_TRUE(host.SendToUnit(Unit(1), Discover()));
    std::optional<Datagram> d = host.Recv(2000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->fromAddr, Unit(1));
    // Unit 0 runs too, so this silence shows that it ignored a request sent to its neighbour.
    EXPECT_FALSE(host.Recv(200));
}

// The wildcard listener hears datagrams to any 127.x address; no unit has
// this one, so none answers.
TEST_F(SimTest, DiscoverySentToAnAddressOfNoUnitIsNotAnswered)
{
    Start(2);
    ASSERT_TRUE(host.SendTo("127.0.0.50", kiv::KIV_PORT_UNIT, Discover()));
    EXPECT_FALSE(host.Recv(300));
    ASSERT_TRUE(host.SendTo("255.255.255.255", kiv::KIV_PORT_UNIT, Discover()));
    EXPECT_TRUE(host.Recv(2000)) << "the broadcast is still answered";
}

TEST_F(SimTest, LongTextsFillTheirFieldWithoutATerminator)
{
    Start(1, [](kivsim::UnitConfig &u) { u.kivStr1 = std::string(40, 'x'); });
    ASSERT_TRUE(host.SendToUnit(Unit(), Discover()));
    std::optional<Datagram> d = host.Recv(2000);
    ASSERT_TRUE(d);
    const uint8_t *rec = d->bytes.data() + 7;
    // The 40 characters are cut to the 17 bytes of the field, the last of which is still an 'x'
    // and not a zero.
    EXPECT_TRUE(std::all_of(rec, rec + 17, [](uint8_t c) { return c == 'x'; }));
    EXPECT_EQ(rec[17], 'S'); // szKivStr2 begins right behind
}

TEST_F(SimTest, AnnouncementsOnDemandAndEveryPeriodGoToHostsHeardFrom)
{
    kivsim::SimConfig cfg;
    cfg.announceEveryMs = 100;
    Start(
        1, [](kivsim::UnitConfig &) {}, cfg);
    // At one announcement every 100 ms, this wait spans about three periods.
    EXPECT_FALSE(host.Recv(300)) << "no host heard from yet";
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    // The predicate never stops the run. Announcements arrive more often than the 400 ms timeout,
    // so the limit of six datagrams ends it; the status answer may be among them.
    const std::vector<Datagram> got =
        host.RecvUntil([](const Datagram &) { return false; }, 400, 6);
    const auto announcements = std::count_if(got.begin(), got.end(), [](const Datagram &d) {
        return d.Type() == kiv::PktType_UnitInfo;
    });
    EXPECT_GE(announcements, 2);
    ASSERT_TRUE(sim->Announce(0, Host()));
    EXPECT_FALSE(sim->Announce(0, {"10.1.2.3", host.Port()})) << "never off loopback";
}

TEST(RequesterRule, LoopbackOnlyUnlessAllowAny)
{
    struct Case {
        const char *addr;
        bool allowAny;
        bool ok;
    };
    const Case cases[] = {{"127.0.0.1", false, true},        {"127.255.255.254", false, true},
                          {"10.0.0.1", false, false},        {"128.0.0.1", false, false},
                          {"126.255.255.255", false, false}, {"10.0.0.1", true, true}};
    for (const Case &c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.addr, &a), 1);
        EXPECT_EQ(kivsim::RequesterAllowed(ntohl(a.s_addr), c.allowAny), c.ok) << c.addr;
    }
}

TEST_F(SimTest, RequestersOutsideLoopbackGetNoAnswer)
{
    // Inside the private namespace an address outside 127.0.0.0/8 on lo is
    // harmless, and lets a requester speak from it ("replace": an earlier run
    // in this namespace may have added it).
    ASSERT_EQ(std::system("ip addr replace 10.77.0.1/32 dev lo"), 0);
    Start(1);
    HostSocket outsider("10.77.0.1");
    ASSERT_TRUE(outsider.Bound());
    ASSERT_TRUE(outsider.SendToUnit(Unit(), Discover()));
    ASSERT_TRUE(outsider.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    ASSERT_TRUE(sim->WaitForRequests(0, 2, 2000));
    EXPECT_FALSE(outsider.Recv(300));
    const auto log = sim->Requests(0);
    EXPECT_TRUE(log[0].dropped && log[1].dropped);
    EXPECT_EQ(log[0].from.addr, "10.77.0.1");
    EXPECT_EQ(sim->Stats(0).refused, 2u);
    EXPECT_EQ(sim->Stats(0).sent, 0u);
}

TEST_F(SimTest, AllowAnyAnswersOutsideRequesters)
{
    ASSERT_EQ(std::system("ip addr replace 10.77.0.2/32 dev lo"), 0);
    kivsim::SimConfig cfg;
    cfg.allowAny = true;
    Start(
        1, [](kivsim::UnitConfig &) {}, cfg);
    HostSocket outsider("10.77.0.2");
    ASSERT_TRUE(outsider.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    std::optional<Datagram> d = outsider.Recv(2000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Rec().bAccess, 1);
}

// A second simulator on a unit's address would share its requests (the
// host lists one unit while another answers); only the broadcast listener
// is shared, so simulators on different addresses all hear discovery.
TEST_F(SimTest, AUnitAddressInUseIsAnErrorAndTheListenerIsShared)
{
    Start(1);
    struct Case {
        const char *address;
        bool starts;
    };
    for (const Case c : {Case{"127.0.0.2", false}, Case{"127.0.0.3", true}}) {
        kivsim::SimConfig cfg;
        cfg.maxRunMs = 60000;
        cfg.units.push_back(kivsim::DefaultUnit(1));
        cfg.units[0].address = c.address;
        cfg.units[0].patternUnits = 4096;
        kivsim::Simulator second(cfg);
        std::string error;
        ASSERT_EQ(second.Start(&error), c.starts) << c.address << ": " << error;
        if (!c.starts) {
            EXPECT_NE(error.find(std::string("bind ") + c.address + ":52293"), std::string::npos)
                << error;
            continue;
        }
        ASSERT_TRUE(host.SendTo("255.255.255.255", kiv::KIV_PORT_UNIT, Discover()));
        std::set<std::string> from;
        for (int i = 0; i < 2; ++i) {
            std::optional<Datagram> d = host.Recv(2000);
            ASSERT_TRUE(d) << "answers so far: " << from.size();
            from.insert(d->fromAddr);
        }
        EXPECT_EQ(from, (std::set<std::string>{"127.0.0.2", c.address}));
        second.Stop();
    }
    // The first unit still answers alone at its address.
    ASSERT_TRUE(host.SendToUnit(Unit(0), Discover()));
    std::optional<Datagram> d = host.Recv(2000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->fromAddr, Unit(0));
    EXPECT_FALSE(host.Recv(200));
}

TEST(SimStart, RefusesUnitAddressesOutsideLoopback)
{
    kivsim::SimConfig cfg;
    cfg.units.push_back(kivsim::DefaultUnit(0));
    cfg.units[0].address = "10.0.0.5";
    kivsim::Simulator sim(cfg);
    std::string error;
    EXPECT_FALSE(sim.Start(&error));
    EXPECT_NE(error.find("127.0.0.0/8"), std::string::npos) << error;
}

} // namespace
} // namespace kivsimtest
