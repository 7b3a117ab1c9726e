// SPDX-License-Identifier: Apache-2.0
// Datagrams sent on demand: what the host gets, byte for byte, and from where.
#include "SimFixture.h"
#include "Wire.h"

namespace kivsimtest
{
namespace
{

// The datagram is 7 header bytes plus a 285-byte record: Key 4, Cmd 1, three 8-byte words and 256
// bytes of data, which makes the 292 checked below. The caller passes the plain record, and the
// simulator scrambles it on the way out.
TEST_F(SimTest, FirmwareServiceGoesOutScrambledWithItsKey)
{
    Start();
    kiv::FwServicePkt plain{};
    plain.Key = 0xA1B2C3D4;
    plain.Cmd = -1;
    plain.Param1 = 0;
    plain.Param2 = 0x1122334455667788ull;
    plain.data[0] = 0x42;
    ASSERT_TRUE(sim->SendFwService(0, Host(), plain));
    std::optional<Datagram> d = host.Recv(1000);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->fromAddr, Unit());
    EXPECT_EQ(d->fromPort, kiv::KIV_PORT_UNIT);
    ASSERT_EQ(d->bytes.size(), 292u);
    EXPECT_EQ(d->Type(), kiv::PktType_FwService);
    EXPECT_EQ(kiv::LoadLe16(d->bytes.data() + 1), 292);
    const uint8_t *p = d->bytes.data() + 7;
    EXPECT_EQ(kiv::LoadLe32(p), plain.Key);
    // Cmd lies between Key and the scrambled words and travels plain, so -1 arrives as 0xFF.
    EXPECT_EQ(p[4], 0xFF);
    EXPECT_EQ(kiv::LoadLe64(p + 5), 0xA1B2C3D4A1B2C3D4ull) << "a zero Param1 shows the key twice";
    EXPECT_EQ(kiv::LoadLe64(p + 13), plain.Param2 ^ 0xA1B2C3D4A1B2C3D4ull);
    kiv::FwServicePkt back{};
    std::memcpy(&back, p, sizeof back);
    // Scrambling is an XOR with Key, and Key itself stays readable, so applying it a second time
    // gives the plain record back.
    kivsim::ScrambleFw(back);
    EXPECT_EQ(std::memcmp(&back, &plain, sizeof back), 0);
}

TEST_F(SimTest, StrayDatagramsComeFromWhereTheyClaim)
{
    Start();
    struct Case {
        const char *name;
        std::function<bool()> send;
        std::string addr;
        uint16_t port;
        size_t len;
        uint8_t byte0, type;
    };
    // Each row changes one thing a host could filter on: type, source port, first byte or source
    // address. The raw row has only three bytes, which end before the type at offset 4, so Type()
    // is expected to give 0.
    const Case cases[] = {
        {"type 11", [&] { return sim->SendType11(0, Host()); }, Unit(), 52293, 7, 2, 11},
        {"wrong port", [&] { return sim->SendFromWrongPort(0, Host()); }, Unit(), 52294, 36, 2, 6},
        {"bad signature", [&] { return sim->SendBadSignature(0, Host()); }, Unit(), 52293, 36, 3,
         6},
        {"foreign unit", [&] { return sim->SendForeignStrmDrv("127.0.0.50", Host()); },
         "127.0.0.50", 52293, 36, 2, 6},
        {"raw",
         [&] {
             return sim->SendRaw({"127.0.0.60", 40000}, Host(), {9, 9, 9});
         },
         "127.0.0.60", 40000, 3, 9, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.send());
        // Receiving before the next send keeps each datagram matched with its own row.
        std::optional<Datagram> d = host.Recv(1000);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->fromAddr, c.addr);
        EXPECT_EQ(d->fromPort, c.port);
        EXPECT_EQ(d->bytes.size(), c.len);
        EXPECT_EQ(d->bytes[0], c.byte0);
        EXPECT_EQ(d->Type(), c.type);
    }
}

TEST_F(SimTest, StraysGoInTurnToHostsHeardFrom)
{
    kivsim::SimConfig cfg;
    cfg.strayEveryMs = 30;
    Start(
        1, [](kivsim::UnitConfig &) {}, cfg);
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    // The predicate never matches, so no single datagram ends the collection early. At one stray
    // every 30 ms, 500 ms leaves room for more than the five turns needed.
    const std::vector<Datagram> got =
        host.RecvUntil([](const Datagram &) { return false; }, 500, 12);
    std::vector<std::string> shape;
    for (const Datagram &d : got) {
        // Skipped only while no stray has been recorded. Later datagrams of this form are kept and
        // must fit the cycle.
        if (d.Type() == kiv::PktType_StrmDrv && d.Rec().bCmd == kiv::StrmPktCmd_Status &&
            d.bytes[0] == 2 && d.fromPort == kiv::KIV_PORT_UNIT && shape.empty()) {
            continue; // the answer to the status request
        }
        shape.push_back(d.fromAddr + ":" + std::to_string(d.fromPort) + " " +
                        std::to_string(d.bytes[0]) + "/" + std::to_string(d.Type()));
    }
    const std::string u = Unit() + ":52293 2/";
    ASSERT_GE(shape.size(), 5u);
    // The first turn may have passed before the host was heard from.
    const std::vector<std::string> cycle = {u + "9", u + "11", Unit() + ":52294 2/6",
                                            Unit() + ":52293 3/6", "127.0.0.250:52293 2/6"};
    const auto start = std::find(cycle.begin(), cycle.end(), shape[0]);
    ASSERT_NE(start, cycle.end()) << shape[0];
    for (size_t i = 0; i < shape.size(); ++i) {
        // The order is checked from wherever it was joined: with start at index 1, the fifth entry
        // is (1 + 4) % 5 = 0, type 9 again.
        EXPECT_EQ(shape[i], cycle[(static_cast<size_t>(start - cycle.begin()) + i) % cycle.size()])
            << i;
    }
}

TEST_F(SimTest, NothingIsSentOffLoopback)
{
    Start();
    // Both ends are covered: a destination off loopback here and in SendFwService, a source off
    // loopback in the two calls between, whose destination is the host socket itself.
    EXPECT_FALSE(sim->SendType11(0, {"192.168.1.1", 52295}));
    EXPECT_FALSE(sim->SendRaw({"10.0.0.1", 52293}, Host(), {2}));
    EXPECT_FALSE(sim->SendForeignStrmDrv("8.8.8.8", Host()));
    EXPECT_FALSE(sim->SendFwService(0, {"255.255.255.255", 52295}, kiv::FwServicePkt{}));
    EXPECT_FALSE(host.Recv(100));
}

TEST_F(SimTest, LastHostIsTheLatestRequester)
{
    Start();
    EXPECT_FALSE(sim->LastHost(0));
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Status)));
    // The answer shows that the request has been handled, so LastHost can be read without a race.
    ASSERT_TRUE(host.Recv(1000));
    const std::optional<kivsim::Endpoint> last = sim->LastHost(0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->addr, "127.0.0.1");
    EXPECT_EQ(last->port, host.Port());
    ASSERT_TRUE(sim->AnnounceToKnownHosts(0));
    std::optional<Datagram> a = host.Recv(1000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Type(), kiv::PktType_UnitInfo);
}

} // namespace
} // namespace kivsimtest
