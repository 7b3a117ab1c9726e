// SPDX-License-Identifier: Apache-2.0
// UDP sockets with Winsock meaning, on loopback inside the test namespace.
#include "platform/Net.h"

#include "platform/SlotHandle.h"
#include "platform/Thread.h"
#include "support/TestNet.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace plat;

// The bytes 7F 00 00 01 in memory, read as a little-endian integer.
constexpr uint32_t kLoopback = 0x0100007Fu; // 127.0.0.1 in network byte order
constexpr uint16_t kRecvPort = 47001;
constexpr uint16_t kSendPort = 47002;

// Takes the port in host order and converts it, while the address must already be in network
// order.
SockAddrIn Addr(uint32_t addrNet, uint16_t port)
{
    return SockAddrIn{kAfInet, HostToNet16(port), addrNet, {}};
}

class NetTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kivtest::RequirePrivateNetns();
        // Both sockets are bound before anything is sent, so a datagram waits in the receiver's
        // queue and most tests can send and then receive on one thread.
        m_recv = Bound(kRecvPort);
        m_send = Bound(kSendPort);
    }
    void TearDown() override
    {
        SockClose(m_recv);
        SockClose(m_send);
    }

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a handle.
    static SocketHandle Bound(uint16_t port)
    {
        const SocketHandle s = SockOpenUdp();
        EXPECT_NE(s, kNoSocket);
        EXPECT_EQ(SockBind(s, Addr(kLoopback, port)), 0) << LastSocketError();
        return s;
    }

    void Send(const std::vector<uint8_t> &data)
    {
        ASSERT_EQ(SockSendTo(m_send, data.data(), static_cast<int>(data.size()),
                             Addr(kLoopback, kRecvPort)),
                  static_cast<int>(data.size()))
            << LastSocketError();
    }

    SocketHandle m_recv = kNoSocket;
    SocketHandle m_send = kNoSocket;
};

TEST_F(NetTest, ReceivesTheBytesAndTheSenderAddress)
{
    const std::vector<uint8_t> data = {2, 0, 1, 0xFF, 0x80, 7};
    Send(data);
    uint8_t buf[64] = {};
    SockAddrIn from{};
    ASSERT_EQ(SockRecvFrom(m_recv, buf, sizeof buf, &from), 6);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), data);
    EXPECT_EQ(from.sin_family, kAfInet);
    EXPECT_EQ(from.sin_addr, kLoopback);
    EXPECT_EQ(NetToHost16(from.sin_port), kSendPort);
}

TEST_F(NetTest, EmptyDatagramIsLengthZero)
{
    Send({});
    uint8_t buf[16];
    // Zero means that a datagram arrived and was empty; failures give -1.
    EXPECT_EQ(SockRecvFrom(m_recv, buf, sizeof buf, nullptr), 0);
}

TEST_F(NetTest, DatagramOverTheBufferFailsAndIsDiscarded)
{
    // 1600 bytes fill the buffer exactly and 1601 exceed it by one. The 3-byte datagram sent last
    // shows that the long one was dropped whole: the next receive returns 3 and not a leftover
    // byte.
    std::vector<uint8_t> fits(1600);
    for (size_t i = 0; i < fits.size(); ++i) {
        fits[i] = static_cast<uint8_t>(i * 7);
    }
    Send(fits);
    Send(std::vector<uint8_t>(1601, 0xAB));
    Send({1, 2, 3});

    std::vector<uint8_t> buf(1600);
    ASSERT_EQ(SockRecvFrom(m_recv, buf.data(), 1600, nullptr), 1600);
    EXPECT_EQ(buf, fits);
    EXPECT_EQ(SockRecvFrom(m_recv, buf.data(), 1600, nullptr), -1);
    EXPECT_EQ(LastSocketError(), kErrMsgSize);
    ASSERT_EQ(SockRecvFrom(m_recv, buf.data(), 1600, nullptr), 3);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[2], 3);
}

struct RecvOutcome {
    int result;
    int error;
};

std::future<RecvOutcome> ReceiveAsync(SocketHandle s)
{
    // The error is fetched on the receiving thread straight after the call, so that it belongs to
    // that call.
    return std::async(std::launch::async, [s] {
        uint8_t buf[64];
        const int r = SockRecvFrom(s, buf, sizeof buf, nullptr);
        return RecvOutcome{r, LastSocketError()};
    });
}

TEST_F(NetTest, CloseWakesABlockedReceiverWithIntr)
{
    auto outcome = ReceiveAsync(m_recv);
    SleepMs(50); // let the receive block
    SockClose(m_recv);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const RecvOutcome o = outcome.get();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, kErrIntr);
    // Already closed above, so TearDown is left with no socket to close.
    m_recv = kNoSocket;
}

// However a close and a receive meet, the receive returns and reports no
// datagram: either the close ended it, or the socket was already gone.
TEST_F(NetTest, CloseRacingTheReceiveAlwaysEndsIt)
{
    for (int i = 0; i < 200; ++i) {
        const SocketHandle s = SockOpenUdp();
        // The same port is bound in every round, so a socket that outlived its close would make
        // the next bind fail with the address in use.
        ASSERT_EQ(SockBind(s, Addr(kLoopback, 47100)), 0) << LastSocketError();
        auto outcome = ReceiveAsync(s);
        SockClose(s);
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const RecvOutcome o = outcome.get();
        EXPECT_EQ(o.result, -1);
        EXPECT_TRUE(o.error == kErrIntr || o.error == kErrNotSock) << o.error;
    }
}

TEST_F(NetTest, StaleHandleTouchesNothing)
{
    const SocketHandle stale = SockOpenUdp();
    SockClose(stale);
    // Cycle the table until the stale handle's slot holds a new socket.
    uint32_t staleIndex = 0;
    uint32_t staleGen = 0;
    ASSERT_TRUE(slot::SplitHandle(stale, slot::kMaxSlots, &staleIndex, &staleGen));
    SocketHandle reused = kNoSocket;
    // A handle holds a slot index and a generation. Opening and closing sockets walks through the
    // slots until one lands in the stale handle's slot; one round more than there are slots is
    // allowed.
    for (uint32_t n = 0; n <= slot::kMaxSlots && reused == kNoSocket; ++n) {
        const SocketHandle s = SockOpenUdp();
        uint32_t index = 0;
        uint32_t gen = 0;
        ASSERT_TRUE(slot::SplitHandle(s, slot::kMaxSlots, &index, &gen));
        if (index == staleIndex) {
            reused = s;
        } else {
            SockClose(s);
        }
    }
    ASSERT_NE(reused, kNoSocket);
    // Same slot but a different handle, so the generation is what tells the two apart.
    ASSERT_NE(reused, stale);

    uint8_t byte = 1;
    EXPECT_EQ(SockSendTo(stale, &byte, 1, Addr(kLoopback, kRecvPort)), -1);
    EXPECT_EQ(LastSocketError(), kErrNotSock);
    EXPECT_EQ(SockBind(stale, Addr(kLoopback, 47003)), -1);
    EXPECT_EQ(LastSocketError(), kErrNotSock);
    SockClose(stale); // must not close the socket now in that slot

    // Sending and receiving through the new socket proves that the stale calls above left it open
    // and usable.
    EXPECT_EQ(SockSendTo(reused, &byte, 1, Addr(kLoopback, kRecvPort)), 1) << LastSocketError();
    uint8_t buf[4];
    EXPECT_EQ(SockRecvFrom(m_recv, buf, sizeof buf, nullptr), 1);
    SockClose(reused);
}

TEST_F(NetTest, BindFailuresHaveWinsockNumbers)
{
    struct Case {
        const char *what;
        SockAddrIn addr;
        int error;
    };
    const Case cases[] = {
        {"port in use", Addr(kLoopback, kRecvPort), kErrAddrInUse},
        {"broadcast address", Addr(0xFFFFFFFFu, 47004), kErrAddrNotAvail},
        {"multicast group", Addr(InetAddr("227.0.0.1"), 47006), kErrAddrNotAvail},
        {"last multicast group", Addr(InetAddr("239.255.255.255"), 47007), kErrAddrNotAvail},
        // Bound only; nothing is ever sent from it.
        {"address not on this host", Addr(InetAddr("10.255.255.1"), 47005), kErrAddrNotAvail},
    };
    for (const Case &c : cases) {
        const SocketHandle s = SockOpenUdp();
        EXPECT_EQ(SockBind(s, c.addr), -1) << c.what;
        EXPECT_EQ(LastSocketError(), c.error) << c.what;
        SockClose(s);
    }
}

TEST_F(NetTest, OptionsAreSetAndReadBack)
{
    EXPECT_EQ(SockSetBroadcast(m_send, 1), 0);
    // Linux may cap or double the requested size, so the value read back is only checked to be
    // positive.
    EXPECT_EQ(SockSetRcvBuf(m_recv, 4 * 1024 * 1024), 0) << LastSocketError();
    int bytes = 0;
    EXPECT_EQ(SockGetRcvBuf(m_recv, &bytes), 0);
    EXPECT_GT(bytes, 0);
}

TEST(NetAddressTest, InetAddrAndNtoa)
{
    struct Case {
        const char *text;
        uint32_t addr;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x0100007Fu},       {"192.168.1.200", 0xC801A8C0u}, {"0.0.0.0", 0u},
        {"255.255.255.255", 0xFFFFFFFFu}, {"127.1", 0x0100007Fu}, // inet_addr's short forms
        {"not an address", 0xFFFFFFFFu},  {"1.2.3.256", 0xFFFFFFFFu},     {"", 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(InetAddr(c.text), c.addr) << c.text;
    }
    // Room for the longest text, 15 characters, and its NUL.
    char text[16];
    InetNtoa(0xC801A8C0u, text);
    EXPECT_STREQ(text, "192.168.1.200");
    InetNtoa(0xFFFFFFFFu, text);
    EXPECT_STREQ(text, "255.255.255.255");
}

TEST(NetStartupTest, SeamMakesStartupFail)
{
    EXPECT_EQ(NetStartup(), 0);
    SetNetStartupFailureForTest(10091);
    EXPECT_EQ(NetStartup(), 10091);
    // The seam holds its value across calls, so it is reset to 0 here; otherwise later startups in
    // the same process would fail as well.
    SetNetStartupFailureForTest(0);
    EXPECT_EQ(NetStartup(), 0);
    NetCleanup();
}

} // namespace
