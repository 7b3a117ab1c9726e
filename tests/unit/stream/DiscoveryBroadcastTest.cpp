// SPDX-License-Identifier: Apache-2.0
// The discovery broadcast: its bytes and destination, through the send hook
// (nothing reaches the network), and how a failed send is reported.
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

// Checks the discovery broadcast both as part of Open and as a direct call. The hook keeps the
// latest datagram with a running count and answers with a preset result, which selects success or
// failure. The last test sets no hook and never opens the stream, so the send itself fails.
struct Sent {
    std::vector<uint8_t> bytes;
    plat::SockAddrIn to{};
    int count = 0;
    int32_t result = 0; // what the hook answers
};

int32_t Capture(void *ctx, const uint8_t *pData, int nLen, const plat::SockAddrIn &to)
{
    auto *sent = static_cast<Sent *>(ctx);
    sent->bytes.assign(pData, pData + nLen);
    sent->to = to;
    ++sent->count;
    return sent->result;
}

// Bytes 1 and 2 hold the length, 0x0018 for 24 bytes, low byte first; byte 4 is the packet type,
// 3.
const std::vector<uint8_t> kDiscoverService = {0x02, 0x18, 0x00, 0x00, 0x03, 0x00, 0x00, 0x2A,
                                               0x00, 0,    0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0};

class DiscoveryBroadcastTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
        KivDataStrmTestSeam::SendHook(strm) = &Capture;
        KivDataStrmTestSeam::SendHookCtx(strm) = &sent;
    }

    kivtest::LoopbackRegistry reg;
    kivtest::TraceCapture trace;
    Sent sent;
    // Declared last and so destroyed first, while the hook's target and the trace capture still
    // exist.
    CKivDataStrm strm;
};

TEST_F(DiscoveryBroadcastTest, OpenBroadcastsTheDiscoverServiceRequestOnce)
{
    ASSERT_TRUE(strm.Open());
    EXPECT_EQ(sent.count, 1);
    EXPECT_EQ(sent.bytes, kDiscoverService);
    EXPECT_EQ(sent.to.sin_family, plat::kAfInet);
    EXPECT_EQ(sent.to.sin_port, plat::HostToNet16(52293));
    EXPECT_EQ(sent.to.sin_addr, 0xFFFFFFFFu);
    EXPECT_TRUE(trace.Contains("\nCKivDataStrm sent DiscoverService request to all.\n"));

    trace.Clear();
    EXPECT_EQ(strm.BroadcastDiscoverService(), 0);
    EXPECT_EQ(sent.count, 2);
    EXPECT_EQ(sent.bytes, kDiscoverService);
    EXPECT_EQ(trace.Text(), "\nCKivDataStrm sent DiscoverService request to all.\n");
    strm.Close();
}

TEST_F(DiscoveryBroadcastTest, FailedSendIsTracedAndReturnedButDoesNotFailTheOpen)
{
    sent.result = plat::kErrNetUnreach;
    ASSERT_TRUE(strm.Open());
    EXPECT_TRUE(trace.Contains("send() failed: error 10051\n"));
    EXPECT_FALSE(trace.Contains("sent DiscoverService"));

    // Drops what Open traced so that the direct call's text can be compared exactly.
    trace.Clear();
    EXPECT_EQ(strm.BroadcastDiscoverService(), plat::kErrNetUnreach);
    EXPECT_EQ(trace.Text(), "send() failed: error 10051\n");
    strm.Close();
}

TEST(DiscoveryBeforeOpen, BroadcastReturnsTheSendError)
{
    kivtest::TraceCapture trace;
    CKivDataStrm strm;
    EXPECT_EQ(strm.BroadcastDiscoverService(), plat::kErrNotSock);
    EXPECT_EQ(trace.Text(), "send() failed: error 10038\n");
}

} // namespace
