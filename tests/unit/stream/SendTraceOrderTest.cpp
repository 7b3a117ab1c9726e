// SPDX-License-Identifier: Apache-2.0
// The send line of a request, and in a write the line of the acknowledgement
// that sent the chunk, are written after the datagram has gone out, so that
// the next chunk never waits for the trace; the text is the same.
#include "protocol/Protocol.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace
{

class SendTraceOrderTest : public ::testing::Test
{
  protected:
    SendTraceOrderTest()
    {
        KivDataStrmTestSeam::SendHook(strm) = &Hook;
        KivDataStrmTestSeam::SendHookCtx(strm) = this;
        plat::SockAddrIn unit{};
        unit.sin_family = plat::kAfInet;
        unit.sin_port = plat::HostToNet16(kiv::KIV_PORT_UNIT);
        unit.sin_addr = 0x0200007F; // 127.0.0.2
        KivDataStrmTestSeam::UnitAddr(strm).Store(unit);
    }

    // The trace as it stood when each datagram was handed to the socket.
    static int32_t Hook(void *pCtx, const uint8_t *, int, const plat::SockAddrIn &)
    {
        auto *self = static_cast<SendTraceOrderTest *>(pCtx);
        self->traceAtSend.push_back(self->trace.Text());
        return self->sendError;
    }

    kivtest::TraceCapture trace;
    CKivDataStrm strm;
    std::vector<std::string> traceAtSend;
    int32_t sendError = 0;
};

TEST_F(SendTraceOrderTest, EachSendLineFollowsItsDatagram)
{
    ASSERT_EQ(strm.AccessData(1, 0, 7, 4, 0, 0, 512, nullptr), 0);
    ASSERT_EQ(strm.AccessData(1, 0, 7, 4, 0, 0, 512, nullptr), 0); // same address: "s"
    ASSERT_EQ(traceAtSend.size(), 2u);
    EXPECT_EQ(traceAtSend[0], "");
    EXPECT_EQ(traceAtSend[1], "\nS=7; ");
    EXPECT_EQ(trace.Text(), "\nS=7; s");
}

// Each acknowledgement sends the next chunk before its own line is written;
// the whole trace reads as it always did.
TEST_F(SendTraceOrderTest, AWriteChunkLeavesBeforeTheLinesOfItsAcknowledgement)
{
    const std::string ack = "\nStrmPktCmd_AccessData Response Error: 0\n";
    std::vector<uint8_t> data(5 * 512, 0x5A);
    ASSERT_EQ(strm.AccessData(StrmPktAccess_Write, 0, 100, 5, 0, 0, 512, data.data()), 0);
    for (const auto &[lba, count] : {std::pair<int64_t, int64_t>{100, 2}, {102, 2}, {104, 1}}) {
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_AccessData;
        rec.qLba = lba;
        rec.qCount = count;
        uint8_t buf[kiv::kRecvBufferSize] = {};
        kiv::BuildStrmDrvDatagram(buf, rec, nullptr, 0);
        KivDataStrmTestSeam::HandleStrmDrvPkt(strm, buf);
    }
    ASSERT_EQ(traceAtSend.size(), 3u);
    EXPECT_EQ(traceAtSend[1], "\nS=100; ");
    EXPECT_EQ(traceAtSend[2], "\nS=100; " + ack + "\nS=102; ");
    EXPECT_EQ(trace.Text(), "\nS=100; " + ack + "\nS=102; " + ack + "\nS=104; " + ack +
                                "\nOperation is completed. Error: 0\n");
    EXPECT_EQ(strm.GetStatus(), 0);
}

TEST_F(SendTraceOrderTest, AFailedSendTracesTheLineThenTheError)
{
    sendError = plat::kErrNotSock;
    EXPECT_EQ(strm.AccessData(1, 0, 9, 4, 0, 0, 512, nullptr), plat::kErrNotSock);
    ASSERT_EQ(traceAtSend.size(), 1u);
    EXPECT_EQ(traceAtSend[0], "");
    EXPECT_EQ(trace.Text(), "\nS=9; send() failed: error 10038\n");
}

} // namespace
