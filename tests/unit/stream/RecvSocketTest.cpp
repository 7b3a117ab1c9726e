// SPDX-License-Identifier: Apache-2.0
// The receive thread on a real socket in the private namespace: a unit
// socket on 127.0.0.2:52293 sends to the stream bound to 127.0.0.1.
#include "EngineTestPeer.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace
{

using enginetest::Announcement;
using enginetest::InfoRecord;
using enginetest::UdpPeer;
using enginetest::WaitFor;

constexpr uint16_t kUnitPort = 52293;

// The trace is declared before the stream and so outlives it, which keeps it available while the
// receive thread may still write. TearDown closes the stream even after a failed assertion;
// closing one that never opened does nothing.
class RecvSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns()); }
    void TearDown() override { strm.Close(); }

    void OpenStream()
    {
        ASSERT_TRUE(strm.Open());
        ASSERT_TRUE(unit.Bound());
    }
    // A datagram of `size` bytes: an announcement, padded or cut.
    std::vector<uint8_t> AnnouncementOfSize(size_t size, const std::string &name)
    {
        std::vector<uint8_t> d = Announcement(InfoRecord(name));
        // An announcement is 661 bytes, so a size of 1600 adds 939 bytes of 0xEE behind the
        // record.
        d.resize(size, 0xEE);
        return d;
    }

    kivtest::LoopbackRegistry reg;
    kivtest::TraceCapture trace;
    CKivDataStrm strm;
    UdpPeer unit{2, kUnitPort, true};
};

TEST_F(RecvSocketTest, DatagramOfTheFullBufferIsHandledOneByteMoreIsAnError)
{
    OpenStream();
    ASSERT_TRUE(
        unit.SendTo(KivDataStrmTestSeam::LocalPort(strm), AnnouncementOfSize(1601, "TOO-LONG")));
    ASSERT_TRUE(WaitFor([&] { return trace.Contains("recv() failed: error 10040\n"); }))
        << trace.Text();
    ASSERT_TRUE(
        unit.SendTo(KivDataStrmTestSeam::LocalPort(strm), AnnouncementOfSize(1600, "FULL")));
    ASSERT_TRUE(WaitFor([&] { return strm.GetNumberOfKIVs() == 1; }));
    std::vector<uint8_t> info(kiv::kKivInfoSize);
    ASSERT_TRUE(strm.GetKivInfo(0, info.data()));
    EXPECT_EQ(info, InfoRecord("FULL"));
    EXPECT_EQ(trace.Count("recv() failed"), 1);
}

TEST_F(RecvSocketTest, EmptyDatagramIsTracedAndReceivingGoesOn)
{
    OpenStream();
    ASSERT_TRUE(unit.SendTo(KivDataStrmTestSeam::LocalPort(strm), {}));
    ASSERT_TRUE(WaitFor([&] { return trace.Contains("\nConnection was closed.\n"); }));
    ASSERT_TRUE(
        unit.SendTo(KivDataStrmTestSeam::LocalPort(strm), Announcement(InfoRecord("AFTER"))));
    EXPECT_TRUE(WaitFor([&] { return strm.GetNumberOfKIVs() == 1; }));
}

TEST_F(RecvSocketTest, DiscoveryReachesAListenerOnTheUnitPort)
{
    UdpPeer listener(0, kUnitPort, true); // 0.0.0.0:52293 hears the broadcast
    ASSERT_TRUE(listener.Bound());
    OpenStream();
    uint16_t fromPort = 0;
    const std::vector<uint8_t> got = listener.Receive(&fromPort);
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(got[0], 0x02);
    EXPECT_EQ(got[1], 0x18);
    EXPECT_EQ(got[4], 0x03);
    EXPECT_EQ(got[7], 0x2A);
    EXPECT_EQ(fromPort, KivDataStrmTestSeam::LocalPort(strm));
}

} // namespace
