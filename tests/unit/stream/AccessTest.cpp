// SPDX-License-Identifier: Apache-2.0
// The access request: its bytes, the chunk rule, the trace, failures, and the
// request state a started operation leaves behind.
#include "AccessTestFixture.h"
#include "support/KivDataStrmTestSeam.h"

#include <numeric>

namespace
{

using engtest::EngineTest;

// Calls AccessData, directly or through the fixture's Read and Write, then checks the return
// value, the captured datagrams, the trace and the stream's request state. Setting sendError makes
// the send hook fail, and a failed datagram does not appear in Sent(). Only one test feeds a reply
// from the unit; the others look at the state the call itself leaves.
class AccessTest : public EngineTest
{
};

TEST_F(AccessTest, ReadRequestCarriesTheParametersAndMarksLaterSends)
{
    ASSERT_EQ(
        strm.AccessData(0x1FF05, 0xBEEF, 0x0102030405060708LL, 300, 0x0011, 0x5A, 512, nullptr), 0);

    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> expected = {
        0x02, 0x24, 0x00, 0x00, 0x06, 0x00, 0x00,       // header, 36 bytes, type 6
        0x02, 0x05, 0x11, 0x00,                         // bCmd, low byte of the kind, wFlags
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // qLba
        0x2C, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // qCount 300
        0xEF, 0xBE, 0x5A, 0x00, 0x00, 0x00, 0x02, 0x00,
        0x00, // wParam, bParam, status, size, result
    };
    EXPECT_EQ(sent[0].bytes, expected);
    EXPECT_EQ(sent[0].to.sin_addr, engtest::kUnitAddrNet);
    EXPECT_EQ(plat::NetToHost16(sent[0].to.sin_port), kiv::KIV_PORT_UNIT);

    // The stored request is what went out, with the repeat bit set for the
    // sends that follow.
    EXPECT_TRUE(strm.IsInProgress());
    EXPECT_EQ(strm.GetStatus(), 4);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).wFlags, 0x0091);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qCount, 300);
    EXPECT_EQ(
        std::memcmp(reinterpret_cast<const uint8_t *>(&KivDataStrmTestSeam::Request(strm)) + 4,
                    sent[0].bytes.data() + 11, 25),
        0);
    EXPECT_GT(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), 0);
}

struct ChunkCase {
    const char *name;
    int32_t kind;
    uint16_t unitSize;
    int64_t count;
    // The data pointer, not the kind, decides whether the chunk rule applies: a read kind with
    // data is cut, and a write without data is not.
    bool withData;
    int32_t result;
    int sentLength; // 0: nothing sent
    int64_t sentCount;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const ChunkCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChunkRuleTest : public AccessTest, public ::testing::WithParamInterface<ChunkCase>
{
};

TEST_P(ChunkRuleTest, FirstDatagram)
{
    const ChunkCase &c = GetParam();
    std::vector<uint8_t> data(4096 * 4);
    std::iota(data.begin(), data.end(), uint8_t{0});
    const int32_t r = strm.AccessData(c.kind, 0, 100, c.count, 0, 0, c.unitSize,
                                      c.withData ? data.data() : nullptr);
    EXPECT_EQ(r, c.result);
    const auto sent = Sent();
    if (c.sentLength == 0) {
        EXPECT_TRUE(sent.empty());
        EXPECT_FALSE(strm.IsInProgress());
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(static_cast<int>(sent[0].bytes.size()), c.sentLength);
    EXPECT_EQ(kiv::LoadLe16(sent[0].bytes.data() + 1), c.sentLength);
    EXPECT_EQ(+sent[0].Record().qCount, c.sentCount);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qCount, c.sentCount);
    const size_t nData = sent[0].bytes.size() - kiv::kStrmDataOffset;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(nData),
                           sent[0].bytes.begin() + kiv::kStrmDataOffset));
}

// With data the length is 36 plus count times unit size. Five units of 512 are cut to 2, giving 36
// + 1024 = 1060; 2500 one-byte units are cut to 1000, giving 1036. Units of 4096 with data are
// refused with 12, yet without data they pass uncut as 36 bytes.
INSTANTIATE_TEST_SUITE_P(
    Access, ChunkRuleTest,
    ::testing::Values(ChunkCase{"Write512Full", 3, 512, 5, true, 0, 1060, 2},
                      ChunkCase{"Write512One", 3, 512, 1, true, 0, 548, 1},
                      ChunkCase{"Write1Full", 3, 1, 2500, true, 0, 1036, 1000},
                      ChunkCase{"Write1Short", 3, 1, 500, true, 0, 536, 500},
                      ChunkCase{"WriteNothing", 3, 512, 0, true, 0, 36, 0},
                      ChunkCase{"Write4096Refused", 3, 4096, 4, true, 12, 0, 0},
                      ChunkCase{"WriteNegativeRefused", 3, 512, -1, true, 12, 0, 0},
                      ChunkCase{"ReadKindWithDataIsCut", 1, 512, 10, true, 0, 1060, 2},
                      ChunkCase{"Read4096Unchanged", 1, 4096, 10, false, 0, 36, 10},
                      ChunkCase{"WriteWithoutData", 3, 4096, 7, false, 0, 36, 7}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AccessTest, TraceShowsOneLinePerAddressAndALetterPerRepeat)
{
    ASSERT_EQ(Read(0, 1), 0); // the last sent address starts at 0
    ASSERT_EQ(Read(100, 1), 0);
    ASSERT_EQ(Read(100, 1), 0);
    std::vector<uint8_t> data(2048);
    EXPECT_EQ(Write(100, 4, 4096, data.data()), KIV_RESULT_CANNOT_CHUNK); // refused, but traced
    ASSERT_EQ(Read(-5, 1), 0);
    EXPECT_EQ(trace.Text(), "s\nS=100; ss\nS=-5; ");
}

TEST_F(AccessTest, FailedSendReturnsTheErrorAndStartsNothing)
{
    sendError = plat::kErrNotSock;
    EXPECT_EQ(Read(7, 8), plat::kErrNotSock);
    EXPECT_EQ(trace.Text(), "\nS=7; send() failed: error 10038\n");
    EXPECT_FALSE(strm.IsInProgress());
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), -1);
}

TEST_F(AccessTest, RequestThatDoesNotGoOutLeavesTheOperationInProgress)
{
    ASSERT_EQ(Read(10, 8), 0);
    sendError = plat::kErrNetUnreach;
    EXPECT_EQ(Read(50, 4), plat::kErrNetUnreach);
    EXPECT_TRUE(strm.IsInProgress());
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qLba, 10);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qCount, 8);
}

TEST_F(AccessTest, NewRequestReplacesTheOneInProgress)
{
    ASSERT_EQ(Read(10, 8), 0);
    KivDataStrmTestSeam::DataSeen(strm) = true;
    KivDataStrmTestSeam::ResendPending(strm) = true;
    ASSERT_EQ(strm.AccessData(1, 0, 40, 2, 0x0001, 0, 512, nullptr), 0);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qLba, 40);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).wFlags, 0x0081);
    EXPECT_FALSE(KivDataStrmTestSeam::DataSeen(strm));
    EXPECT_FALSE(KivDataStrmTestSeam::ResendPending(strm));
    // The first datagram of the new operation carries the host's flags alone.
    EXPECT_EQ(+Sent().back().Record().wFlags, 0x0001);
}

// A refused or failed request must not hand the write in progress another
// buffer: its next chunk would carry the new buffer's bytes to the old LBAs.
TEST_F(AccessTest, RefusedRequestKeepsTheWriteInProgressOnItsOwnData)
{
    std::vector<uint8_t> first(512 * 4, 0xAA);
    std::vector<uint8_t> other(512 * 4, 0x55);
    ASSERT_EQ(Write(100, 4, 512, first.data()), 0);
    EXPECT_EQ(Write(300, 4, 4096, other.data()), KIV_RESULT_CANNOT_CHUNK);
    EXPECT_EQ(Write(300, -3, 512, other.data()), KIV_RESULT_CANNOT_CHUNK);

    Feed(engtest::ResultPkt(0, 100, 2));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    const kiv::StrmDrvPkt rec = sent[1].Record();
    EXPECT_EQ(+rec.qLba, 102);
    EXPECT_EQ(+rec.qCount, 2);
    EXPECT_EQ(sent[1].bytes[kiv::kStrmDataOffset], 0xAA);
    EXPECT_EQ(sent[1].bytes.back(), 0xAA);
}

TEST_F(AccessTest, SummaryMapAccessReleasesTheHeldArrayWhateverTheSend)
{
    KivDataStrmTestSeam::SummaryMap(strm).store(new kiv::MapSumElRec[1]{{0, 0}});
    sendError = plat::kErrNotSock;
    EXPECT_EQ(strm.AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr),
              plat::kErrNotSock);
    EXPECT_EQ(strm.GetMapSumElArray(), nullptr);

    // Other kinds leave it alone.
    auto *held = new kiv::MapSumElRec[1]{{0, 0}};
    KivDataStrmTestSeam::SummaryMap(strm).store(held);
    sendError = 0;
    ASSERT_EQ(Read(0, 1), 0);
    EXPECT_EQ(strm.GetMapSumElArray(), held);
}

// The host's whole kind is compared with the summary-map kind when the
// request goes out; the byte that travels decides what the operation does
// from then on.
struct KindCase {
    const char *name;
    int32_t kind;
    bool releasesHeldMap;
    bool endsWithMap;
    enum { Stored, Dropped, NotChecked } data;
};

void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << c.name;
}

class AccessKindTest : public AccessTest, public ::testing::WithParamInterface<KindCase>
{
};

TEST_P(AccessKindTest, WholeValueReleasesTheMapAndTheByteDecidesTheOperation)
{
    const KindCase &c = GetParam();
    auto *held = new kiv::MapSumElRec[1]{{0, 0}};
    KivDataStrmTestSeam::SummaryMap(strm).store(held);
    ASSERT_EQ(strm.AccessData(c.kind, 0, 0, 2, 0, 0, 512, nullptr), 0);
    EXPECT_EQ(strm.GetMapSumElArray(), c.releasesHeldMap ? nullptr : held);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).bAccess, c.kind & 0xFF);
    delete[] KivDataStrmTestSeam::SummaryMap(strm).exchange(nullptr); // a held map takes no other

    if (c.data != KindCase::NotChecked) {
        Feed(engtest::DataPkt(0, 1));
        EXPECT_EQ(strm.Counters().nDataStored.load(), c.data == KindCase::Stored ? 1u : 0u);
    }
    Feed(engtest::MapPkt(7, {{1, 5}}));
    EXPECT_EQ(strm.GetStatus(), c.endsWithMap ? 7 : 4);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AccessKindTest,
    ::testing::Values(KindCase{"SummaryMap", StrmPktAccess_SummaryMap, true, true,
                               KindCase::NotChecked},
                      KindCase{"SummaryMapByteUnderHigherBits", 0x100 | StrmPktAccess_SummaryMap,
                               false, true, KindCase::NotChecked},
                      KindCase{"Read", 1, false, false, KindCase::Stored},
                      KindCase{"ReadUnderHigherBits", 0x1FF05, false, false, KindCase::Stored},
                      KindCase{"Write", StrmPktAccess_Write, false, false, KindCase::Dropped},
                      KindCase{"WriteByteUnderHigherBits", 0x100 | StrmPktAccess_Write, false,
                               false, KindCase::Dropped}),
    [](const ::testing::TestParamInfo<KindCase> &i) { return std::string(i.param.name); });

TEST_F(AccessTest, RequestBeforeAnyUnitIsSelectedGoesToTheZeroAddress)
{
    KivDataStrmTestSeam::UnitAddr(strm).Store(plat::SockAddrIn{});
    ASSERT_EQ(Read(0, 1), 0);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to.sin_addr, 0u);
    EXPECT_EQ(sent[0].to.sin_port, 0);
}

} // namespace
