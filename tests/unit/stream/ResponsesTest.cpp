// SPDX-License-Identifier: Apache-2.0
// The response handler against hand-built datagrams: reads into the queue,
// gaps, completion, write chunks and their acknowledgements, the summary map,
// status reports and the other commands.
#include "AccessTestFixture.h"
#include "platform/Clock.h"
#include "stream/Policy.h"
#include "support/KivDataStrmTestSeam.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using engtest::DataPkt;
using engtest::EngineTest;
using engtest::MapPkt;
using engtest::ResultPkt;
using engtest::StatusPkt;
using engtest::UnitByte;

// Adds nothing to the fixture; it gives these tests their suite name and is the base that the
// write and parameterised fixtures below extend.
class ResponsesTest : public EngineTest
{
};

TEST_F(ResponsesTest, ReadInOrderCompletesAfterTheLastUnitsAndTheResponse)
{
    CreateEvent();
    ASSERT_EQ(Read(0, 8), 0);
    for (int64_t lba = 0; lba < 8; lba += 2)
        Feed(DataPkt(lba, 2));
    EXPECT_EQ(strm.GetNumberOfBlocks(), 1); // closed by the last units
    EXPECT_EQ(trace.Count("\nAll AccessData LBAs have been received.\n"), 1);
    EXPECT_EQ(strm.GetStatus(), 4);

    trace.Clear();
    Feed(ResultPkt(0));
    EXPECT_EQ(trace.Text(), "\nStrmPktCmd_AccessData Response Error: 0\nSaveEnd; "
                            "\nOperation is completed. Error: 0\n");
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_TRUE(plat::EventWait(KivDataStrmTestSeam::StatusEvent(strm).load(), 0));
    EXPECT_EQ(CheckBlocks(0, {8}), 8);
    EXPECT_EQ(Sent().size(), 1u); // nothing was asked again
}

TEST_F(ResponsesTest, InOrderPathTracesNothingPerDatagram)
{
    ASSERT_EQ(Read(0, 300), 0);
    trace.Clear();
    for (int64_t lba = 0; lba < 298; lba += 2)
        Feed(DataPkt(lba, 2));
    EXPECT_EQ(trace.Text(), "");
    Feed(DataPkt(298, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(CheckBlocks(0, {128, 128, 44}), 300);
    EXPECT_EQ(strm.Counters().nDataStored.load(), 150u);
}

// A success response that comes too early is not remembered. With 2 of 4 units stored it leaves
// the status at 4, and so does the arrival of the rest; a further response has to end the read.
TEST_F(ResponsesTest, ResponseBeforeTheLastDataLeavesTheReadRunning)
{
    ASSERT_EQ(Read(0, 4), 0);
    Feed(DataPkt(0, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 4);
    Feed(DataPkt(2, 2));
    EXPECT_EQ(strm.GetStatus(), 4);
    Feed(ResultPkt(0)); // the answer to a later resend
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {4}), 4);
}

TEST_F(ResponsesTest, GapAsksOnceFromTheFirstMissingAddress)
{
    ASSERT_EQ(strm.AccessData(1, 0, 0, 8, 0x0002, 0, 512, nullptr), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(4, 2)); // 2..3 lost
    Feed(DataPkt(6, 2));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    const kiv::StrmDrvPkt again = sent[1].Record();
    EXPECT_EQ(+again.qLba, 2);
    EXPECT_EQ(+again.qCount, 6);
    EXPECT_EQ(+again.wFlags, 0x0082);
    EXPECT_EQ(KivDataStrmTestSeam::Result(strm).load(), 0);
    EXPECT_TRUE(trace.Contains("R=4(exp:2); "));

    // The unit starts again from 2: storing resumes, and the next gap may
    // ask again.
    for (int64_t lba = 2; lba < 8; lba += 2)
        Feed(DataPkt(lba, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {8}), 8);
    EXPECT_EQ(strm.Counters().nReRequests.load(), 1u);
}

TEST_F(ResponsesTest, RepeatedUnitsAreNotStoredTwice)
{
    ASSERT_EQ(Read(0, 8), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(2, 2));
    Feed(DataPkt(2, 2)); // a duplicate: dropped, and nothing asked for
    Feed(DataPkt(0, 2)); // a stream begun again behind the missing address
    EXPECT_EQ(Sent().size(), 1u);
    Feed(DataPkt(6, 2)); // units missing before it: asks for 4.. again
    ASSERT_EQ(Sent().size(), 2u);
    EXPECT_EQ(+Sent()[1].Record().qLba, 4);
    Feed(DataPkt(4, 2));
    Feed(DataPkt(8, 2)); // past the read's end: another stream's, nothing asked
    EXPECT_EQ(Sent().size(), 2u);
    Feed(DataPkt(6, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(CheckBlocks(0, {8}), 8);
}

TEST_F(ResponsesTest, DataWithoutAReadInProgressIsDroppedWithADot)
{
    ASSERT_EQ(Read(0, 2), 0);
    Feed(DataPkt(0, 2));
    Feed(ResultPkt(0));
    trace.Clear();
    Feed(DataPkt(2, 2));
    Feed(DataPkt(4, 2));
    EXPECT_EQ(trace.Text(), "..");
    EXPECT_EQ(CheckBlocks(0, {2}), 2);
    EXPECT_EQ(strm.GetNumberOfBlocks(), 0);

    // Data for a read while a write runs would move the write's chunk.
    std::vector<uint8_t> data(1024, 1);
    ASSERT_EQ(Write(2, 2, 512, data.data()), 0);
    trace.Clear();
    Feed(DataPkt(2, 2));
    EXPECT_EQ(trace.Text(), "R=2(exp:6); .");
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qLba, 2);
    Feed(ResultPkt(0, 2, 2));
    // A unit's first answer shows nothing of what its answers carry.
    EXPECT_EQ(strm.GetStatus(), KIV_RESULT_UNPROVED);
    KivDataStrmTestSeam::Blocks(strm).CloseBlock();
    EXPECT_EQ(strm.GetNumberOfBlocks(), 0);
}

struct CountCase {
    const char *name;
    int64_t count;
    // Lines expected after two stored datagrams.
    int allReceivedLines;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case is printed as raw bytes.
void PrintTo(const CountCase &c, std::ostream *os)
{
    *os << c.name;
}

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class ReadCountTest : public ResponsesTest, public ::testing::WithParamInterface<CountCase>
{
};

// Counts of 0 and below: every stored datagram sets all-received; 0 traces
// it each time, below 0 never; the first success response ends the read.
TEST_P(ReadCountTest, EndsAtTheFirstResponse)
{
    ASSERT_EQ(Read(10, GetParam().count), 0);
    Feed(DataPkt(10, 2));
    Feed(DataPkt(12, 2));
    EXPECT_EQ(trace.Count("\nAll AccessData LBAs have been received.\n"),
              GetParam().allReceivedLines);
    EXPECT_TRUE(KivDataStrmTestSeam::AllReceived(strm));
    EXPECT_EQ(strm.GetNumberOfBlocks(), 0); // no datagram was the last
    Feed(ResultPkt(4));
    EXPECT_TRUE(trace.Contains("SaveEnd; "));
    EXPECT_FALSE(strm.IsInProgress());
    EXPECT_EQ(CheckBlocks(10, {4}), 4);
}

// GoogleTest allows just letters, digits and underscores in these names, hence Minus1 for -1.
INSTANTIATE_TEST_SUITE_P(Responses, ReadCountTest,
                         ::testing::Values(CountCase{"Minus1", -1, 0}, CountCase{"Zero", 0, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ResponsesTest, MoreUnitsThanExpectedLeaveTheBlockOpenUntilTheResponse)
{
    ASSERT_EQ(Read(0, 4), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(2, 3));
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qCount, -1);
    EXPECT_TRUE(KivDataStrmTestSeam::AllReceived(strm));
    EXPECT_EQ(trace.Count("All AccessData"), 0);
    EXPECT_EQ(strm.GetNumberOfBlocks(), 0);
    Feed(ResultPkt(0));
    EXPECT_EQ(CheckBlocks(0, {5}), 5);
}

// The counterpart of result 4 with data: nothing was stored, so no block is closed and no SaveEnd
// is traced, but the read ends all the same.
TEST_F(ResponsesTest, ResultFourWithoutDataEndsWithFour)
{
    ASSERT_EQ(Read(0, 4), 0);
    Feed(ResultPkt(4));
    EXPECT_FALSE(strm.IsInProgress());
    EXPECT_EQ(strm.GetStatus(), 4);
    EXPECT_FALSE(trace.Contains("SaveEnd"));
}

// An answer that comes before any of a read's data.
struct EarlyAnswerCase {
    const char *name;
    int32_t kind;
    int64_t count;
    uint16_t result;
    bool asksAgain; // a success before the data of a read of units: once more
};

void PrintTo(const EarlyAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class EarlyAnswerTest : public ResponsesTest, public ::testing::WithParamInterface<EarlyAnswerCase>
{
};

TEST_P(EarlyAnswerTest, SuccessBeforeAnyDataAsksAgainAndNeverEndsWithoutThem)
{
    const EarlyAnswerCase &c = GetParam();
    ASSERT_EQ(strm.AccessData(c.kind, 0, 40, c.count, 0x0010, 0, 512, nullptr), 0);
    trace.Clear();
    Feed(ResultPkt(c.result));
    if (!c.asksAgain) {
        EXPECT_FALSE(strm.IsInProgress());
        EXPECT_EQ(strm.GetStatus(), c.result);
        EXPECT_EQ(Sent().size(), 1u);
        return;
    }
    // Traced as the asking again after a gap is: the send's own line.
    EXPECT_EQ(trace.Text(), "\nStrmPktCmd_AccessData Response Error: 0\ns");
    EXPECT_TRUE(strm.IsInProgress());
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(+sent[1].Record().qLba, 40);
    EXPECT_EQ(+sent[1].Record().qCount, c.count);
    EXPECT_EQ(+sent[1].Record().bAccess, c.kind);
    EXPECT_EQ(+sent[1].Record().wFlags, 0x0090);
    EXPECT_EQ(strm.Counters().nReRequests.load(), 1u);

    // Further answers while that request is out, a copy of the first one
    // among them, neither end the read nor ask again: the status poll and
    // the resend repeat the request if it goes unanswered.
    for (int i = 0; i < 3; ++i)
        Feed(ResultPkt(0));
    EXPECT_TRUE(strm.IsInProgress());
    EXPECT_EQ(Sent().size(), 2u);
    // Its data come, and the read ends with every unit.
    for (int64_t lba = 40; lba < 40 + c.count; lba += 2)
        Feed(DataPkt(lba, std::min<int64_t>(2, 40 + c.count - lba)));
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(40, {c.count}), c.count);
}

INSTANTIATE_TEST_SUITE_P(Responses, EarlyAnswerTest,
                         ::testing::Values(EarlyAnswerCase{"ReadOfUnits", 1, 8, 0, true},
                                           EarlyAnswerCase{"OtherReadKind", 9, 1, 0, true},
                                           EarlyAnswerCase{"ResultFour", 1, 8, 4, false},
                                           EarlyAnswerCase{"Error", 1, 8, 7, false},
                                           EarlyAnswerCase{"CountZero", 1, 0, 0, false},
                                           EarlyAnswerCase{"CountMinus1", 1, -1, 0, false},
                                           EarlyAnswerCase{"SummaryMapAnsweredWithAnError",
                                                           StrmPktAccess_SummaryMap, 0, 7, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A late copy of the last operation's answer lands after the next read
// started and before its data: the read goes on and gets them all.
TEST_F(ResponsesTest, LateAnswerOfTheLastReadDoesNotEndTheNext)
{
    ASSERT_EQ(Read(0, 4), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(2, 2));
    Feed(ResultPkt(0));
    ASSERT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {4}), 4);

    ASSERT_EQ(Read(100, 4), 0);
    Feed(ResultPkt(0)); // the copy
    EXPECT_EQ(strm.GetStatus(), 4);
    trace.Clear();
    Feed(DataPkt(100, 2));
    Feed(DataPkt(102, 2));
    EXPECT_EQ(trace.Text(), "R=100(exp:4); \nAll AccessData LBAs have been received.\n");
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(100, {4}), 4);
    EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(ResponsesTest, ReadErrorEndsTheReadAndKeepsWhatIsComplete)
{
    ASSERT_EQ(Read(0, 300), 0);
    for (int64_t lba = 0; lba < 130; lba += 2)
        Feed(DataPkt(lba, 2));
    Feed(ResultPkt(7));
    EXPECT_TRUE(
        trace.Contains("\nStrmPktCmd_AccessData Response Error: 7\nAccessData Read ERROR: 7;\n"
                       "\nOperation is completed. Error: 7\n"));
    EXPECT_FALSE(trace.Contains("SaveEnd"));
    EXPECT_EQ(strm.GetStatus(), 7);
    // The full block stays, and the open one with 2 units is the host's too:
    // every unit stored before the failure.
    EXPECT_EQ(CheckBlocks(0, {128, 2}), 130);
}

// The result is traced but not recorded: the status stays 0 and does not become 5.
TEST_F(ResponsesTest, ResponseWithoutAnOperationIsUnexpected)
{
    Feed(ResultPkt(5));
    EXPECT_EQ(trace.Text(), "\nUnexpected StrmPktCmd_AccessData Response Error: 5\n");
    EXPECT_EQ(strm.GetStatus(), 0);
}

// Datagrams that no block can hold safely change nothing.
TEST_F(ResponsesTest, MalformedDataIsDropped)
{
    ASSERT_EQ(Read(0, 4), 0);
    kiv::StrmDrvPkt rec = engtest::Rec(kiv::StrmPktCmd_Data);
    const struct {
        int64_t count;
        uint16_t unitSize;
    } bad[] = {{-2, 512},
               {1, 0},
               {4, 512},
               {1565, 1},
               {INT64_MAX, 512},
               // Units of another size than the read's: 2 and 109 of 1 byte.
               {2, 1},
               {109, 1}};
    for (const auto &b : bad) {
        rec.qLba = 0;
        rec.qCount = b.count;
        rec.wUnitSize = b.unitSize;
        Feed(engtest::Datagram(rec));
    }
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qLba, 0);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qCount, 4);
    EXPECT_FALSE(KivDataStrmTestSeam::DataSeen(strm));
    EXPECT_EQ(Sent().size(), 1u);
    for (int64_t lba = 0; lba < 4; lba += 2)
        Feed(DataPkt(lba, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(CheckBlocks(0, {4}), 4);
}

// ------------------------------------------------------------ writes

class WriteTest : public ResponsesTest
{
  protected:
    // Test bytes in which one unit cannot pass for another. i * 13 repeats after 256 bytes, so the
    // term i / 512 shifts each unit: byte 0 is 0, byte 512 is 1. A swapped or repeated chunk then
    // shows in the comparison.
    std::vector<uint8_t> Source(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(i * 13 + i / 512);
        return v;
    }
    // Acknowledges the chunk the last datagram carried.
    void Ack(uint16_t wResult = 0)
    {
        // Address and count are copied from the newest datagram because the handler compares them
        // with the chunk in flight. Feeding the answer may send the next chunk, which the
        // following call then acknowledges.
        const kiv::StrmDrvPkt rec = Sent().back().Record();
        Feed(ResultPkt(wResult, rec.qLba, rec.qCount));
    }
};

struct WriteCase {
    const char *name;
    uint16_t unitSize;
    int64_t count;
    // Whole datagram sizes, the 36 bytes before the data included.
    std::vector<int> lengths;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteChunkTest : public WriteTest, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(WriteChunkTest, EachChunkFollowsTheAcknowledgementOfThePrevious)
{
    const WriteCase &c = GetParam();
    const auto src = Source(static_cast<size_t>(c.count * c.unitSize));
    ASSERT_EQ(Write(100, c.count, c.unitSize, src.data(), 0x0004), 0);
    for (size_t i = 0; i < c.lengths.size(); ++i) {
        // One chunk is in flight at a time: before acknowledgement i, exactly i + 1 datagrams have
        // gone out.
        ASSERT_EQ(Sent().size(), i + 1) << "chunk " << i << " went out before its turn";
        Ack();
    }
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(trace.Count("\nOperation is completed. Error: 0\n"), 1);

    std::vector<uint8_t> carried;
    int64_t lba = 100;
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.lengths.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const kiv::StrmDrvPkt rec = sent[i].Record();
        EXPECT_EQ(static_cast<int>(sent[i].bytes.size()), c.lengths[i]);
        EXPECT_EQ(+rec.qLba, lba);
        // The first chunk carries the caller's flags unchanged; later ones have the repeat bit
        // 0x0080 as well.
        EXPECT_EQ(+rec.wFlags, i == 0 ? 0x0004 : 0x0084);
        EXPECT_TRUE(trace.Contains("\nS=" + std::to_string(lba) + "; "));
        // The count in a datagram is that of its chunk, not of the whole write, so it leads to the
        // next address.
        lba += rec.qCount;
        carried.insert(carried.end(), sent[i].bytes.begin() + kiv::kStrmDataOffset,
                       sent[i].bytes.end());
    }
    // Joined without their headers, the chunks must give back the source with no byte lost,
    // doubled or moved.
    EXPECT_EQ(carried, src);
}

// Units of 512 go two at a time, 36 + 1024 = 1060, and a single one left over makes 548. Six units
// end on a chunk boundary and must not be followed by an empty chunk. Units of one byte go 1000 at
// a time: 1000 + 1000 + 500.
INSTANTIATE_TEST_SUITE_P(Responses, WriteChunkTest,
                         ::testing::Values(WriteCase{"FiveUnitsOf512", 512, 5, {1060, 1060, 548}},
                                           WriteCase{"SixUnitsOf512", 512, 6, {1060, 1060, 1060}},
                                           WriteCase{"Bytes2500", 1, 2500, {1036, 1036, 536}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ChunkResultCase {
    const char *name;
    // Results of the acknowledgements in sending order; there must be one for each chunk of the
    // write.
    std::vector<uint16_t> results;
    int32_t final;
};

void PrintTo(const ChunkResultCase &c, std::ostream *os)
{
    *os << c.name;
}

class WriteResultTest : public WriteTest, public ::testing::WithParamInterface<ChunkResultCase>
{
};

// Every chunk goes out, but a failed chunk is not hidden behind a later
// success: the first failure is the write's result.
TEST_P(WriteResultTest, CompletesWithTheFirstFailure)
{
    // Six units make three chunks, matching the three results in each case.
    const auto src = Source(512 * 6);
    ASSERT_EQ(Write(0, 6, 512, src.data()), 0);
    for (uint16_t r : GetParam().results)
        Ack(r);
    EXPECT_EQ(Sent().size(), 3u);
    EXPECT_FALSE(strm.IsInProgress());
    EXPECT_EQ(strm.GetStatus(), GetParam().final);
    EXPECT_EQ(
        trace.Count("\nOperation is completed. Error: " + std::to_string(GetParam().final) + "\n"),
        1);
}

// TwoFail is the case that tells first from last: 9 must stay although 5 follows it.
INSTANTIATE_TEST_SUITE_P(Responses, WriteResultTest,
                         ::testing::Values(ChunkResultCase{"AllGood", {0, 0, 0}, 0},
                                           ChunkResultCase{"FirstFails", {7, 0, 0}, 7},
                                           ChunkResultCase{"MiddleFails", {0, 9, 0}, 9},
                                           ChunkResultCase{"TwoFail", {0, 9, 5}, 9},
                                           ChunkResultCase{"LastFails", {0, 0, 5}, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(WriteTest, WriteWithoutDataEndsAtTheFirstResponse)
{
    // Without a data pointer the request goes out as the bare 36 bytes. There is no chunk to
    // continue with, so the first response ends the write and its result becomes the status.
    ASSERT_EQ(Write(0, 4, 512, nullptr), 0);
    EXPECT_EQ(Sent()[0].bytes.size(), 36u);
    Feed(ResultPkt(6, 0, 4));
    EXPECT_TRUE(trace.Contains("\nERROR: No data with StrmPktAccess_Write command!\n"
                               "\nOperation is completed. Error: 6\n"));
    EXPECT_EQ(strm.GetStatus(), 6);
}

// A duplicated acknowledgement, or the answer to a chunk sent twice, names
// the chunk before the one in flight: taking it would skip a chunk. A unit
// that has shown it echoes its chunks has it ignored, from its first chunk on.
TEST_F(WriteTest, StaleAcknowledgementIsIgnored)
{
    const auto first = Source(512 * 6);
    ASSERT_EQ(Write(1000, 6, 512, first.data()), 0);
    Ack();
    Ack();
    Ack(); // the third chunk's echo shows the unit's form
    ASSERT_EQ(strm.GetStatus(), 0);
    ClearSent();
    const auto src = Source(512 * 6);
    ASSERT_EQ(Write(100, 6, 512, src.data()), 0);
    Ack(); // chunk 100..101 done; 102..103 goes out and is lost
    ASSERT_EQ(Sent().size(), 2u);
    trace.Clear();
    Feed(ResultPkt(0, 100, 2)); // the duplicate
    EXPECT_EQ(trace.Text(), "\nStale StrmPktCmd_AccessData Response ignored: LBA=100 Count=2\n");
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(+KivDataStrmTestSeam::Request(strm).qLba, 102);

    // The unit asks for the chunk again (status 1); it goes out unchanged.
    Feed(StatusPkt(1));
    ASSERT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Sent()[2].bytes, Sent()[1].bytes);
    EXPECT_EQ(+Sent()[2].Record().qLba, 102);
    Ack();
    Ack();
    EXPECT_EQ(strm.GetStatus(), 0);
    std::vector<uint8_t> carried;
    for (const auto &d : Sent())
        carried.insert(carried.end(), d.bytes.begin() + kiv::kStrmDataOffset, d.bytes.end());
    // Chunk 102 went twice; every other once, in order.
    carried.erase(carried.begin() + 1024, carried.begin() + 2048);
    EXPECT_EQ(carried, src);
}

// A unit that leaves the fields zero moves the write on, but its answers
// prove nothing: the write ends naming every chunk as not proven.
TEST_F(WriteTest, AcknowledgementWithoutChunkFieldsAdvancesUnproven)
{
    const auto src = Source(512 * 5);
    ASSERT_EQ(Write(100, 5, 512, src.data()), 0);
    Feed(ResultPkt(0));
    Feed(ResultPkt(0));
    EXPECT_EQ(Sent().size(), 3u);
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), KIV_RESULT_UNPROVED);
    EXPECT_FALSE(trace.Contains("Stale"));
    EXPECT_TRUE(trace.Contains("\nWrite not proven: LBA=100 Count=5\n"
                               "\nOperation is completed. Error: 65536\n"));
}

// How a unit fills the fields of its acknowledgements, which are its own:
// the chunk echoed, the next address and the units done so far, always the
// first chunk, or zeros.
enum class AckFields { Echo, NextAndDone, FirstChunk, Zeros };

struct AckFieldsCase {
    const char *name;
    AckFields fields;
    int32_t result; // of each write: only fields that show their chunk prove it
};

void PrintTo(const AckFieldsCase &c, std::ostream *os)
{
    *os << c.name;
}

class AckFieldsTest : public WriteTest, public ::testing::WithParamInterface<AckFieldsCase>
{
  protected:
    engtest::RecvBuf AckFor(const kiv::StrmDrvPkt &chunk, int64_t first) const
    {
        switch (GetParam().fields) {
        case AckFields::Echo:
            return ResultPkt(0, chunk.qLba, chunk.qCount);
        case AckFields::NextAndDone:
            return ResultPkt(0, chunk.qLba + chunk.qCount, chunk.qLba + chunk.qCount - first);
        case AckFields::FirstChunk:
            return ResultPkt(0, first, 2);
        case AckFields::Zeros:
            break;
        }
        return ResultPkt(0);
    }
};

// Each write ends without waiting for a resend, and carries every chunk in
// order; it ends with 0 only where the answers prove every chunk.
TEST_P(AckFieldsTest, WriteEndsWithEveryChunkWhateverTheFieldsSay)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int64_t first = 100 + round * 1000;
        const auto src = Source(512 * 8);
        ClearSent();
        ASSERT_EQ(Write(first, 8, 512, src.data()), 0);
        for (int i = 0; i < 20 && strm.IsInProgress(); ++i)
            Feed(AckFor(Sent().back().Record(), first));
        EXPECT_EQ(strm.GetStatus(), GetParam().result);
        EXPECT_EQ(SentCount(), 4u);
        std::vector<uint8_t> carried;
        int64_t lastLba = -1;
        for (const auto &d : Sent()) {
            if (d.Record().qLba == lastLba)
                continue; // the same chunk again
            lastLba = d.Record().qLba;
            carried.insert(carried.end(), d.bytes.begin() + kiv::kStrmDataOffset, d.bytes.end());
        }
        EXPECT_EQ(carried, src);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Responses, AckFieldsTest,
    ::testing::Values(AckFieldsCase{"Echo", AckFields::Echo, 0},
                      AckFieldsCase{"NextAndDone", AckFields::NextAndDone, 0},
                      AckFieldsCase{"FirstChunk", AckFields::FirstChunk, KIV_RESULT_UNPROVED},
                      AckFieldsCase{"Zeros", AckFields::Zeros, KIV_RESULT_UNPROVED}),
    [](const auto &info) { return std::string(info.param.name); });

// Before a unit has shown its form, an answer that no unit gives for the
// chunk in flight is still set aside, also after that chunk went twice: the
// second chunk's echo is a late answer whatever the unit. Once the chunk in
// flight is echoed, the chunks before it are proven with it.
TEST_F(WriteTest, LateAnswerIsSetAsideBeforeTheUnitShowedItsForm)
{
    const auto src = Source(512 * 8);
    ASSERT_EQ(Write(100, 8, 512, src.data()), 0);
    Ack();
    Ack(); // 102's echo is also 100's "next" answer: it shows nothing yet
    ASSERT_EQ(+Sent().back().Record().qLba, 104);
    Feed(StatusPkt(1)); // 104 again
    ASSERT_EQ(Sent().size(), 4u);
    trace.Clear();
    Feed(ResultPkt(0, 102, 2)); // the other answer to 102
    EXPECT_EQ(trace.Text(), "\nStale StrmPktCmd_AccessData Response ignored: LBA=102 Count=2\n");
    EXPECT_EQ(Sent().size(), 4u);
    Ack(); // 104 echoed: this unit echoes
    Ack();
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_FALSE(trace.Contains("not proven"));
}

// ------------------------------------------------------------ summary map

TEST_F(ResponsesTest, SummaryMapEndsTheAccessWithItsArray)
{
    CreateEvent();
    ASSERT_EQ(strm.AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr), 0);
    trace.Clear();
    Feed(MapPkt(17, {{1, 100}, {2, 50}}));
    EXPECT_EQ(trace.Text(), "\nStrmPktCmd_SummaryMap: 01/100; 02/50; \n");
    const kiv::MapSumElRec *map = strm.GetMapSumElArray();
    ASSERT_NE(map, nullptr);
    const uint8_t expected[27] = {100, 0, 0, 0, 0, 0, 0, 0, 1, 50, 0, 0, 0, 0,
                                  0,   0, 0, 2, 0, 0, 0, 0, 0, 0,  0, 0, 0};
    EXPECT_EQ(std::memcmp(map, expected, sizeof(expected)), 0);
    EXPECT_EQ(strm.GetStatus(), 17);
    EXPECT_TRUE(plat::EventWait(KivDataStrmTestSeam::StatusEvent(strm).load(), 0));

    // A second map (the answer to a request sent again) changes nothing,
    // not even a read now in progress.
    ASSERT_EQ(Read(0, 2), 0);
    trace.Clear();
    Feed(MapPkt(0, {{3, 1}}));
    EXPECT_EQ(trace.Text(), "");
    EXPECT_EQ(strm.GetMapSumElArray(), map);
    EXPECT_EQ(strm.GetStatus(), 4);
}

struct MapCase {
    const char *name;
    std::vector<std::pair<uint8_t, int64_t>> entries;
    size_t kept; // entries before the terminator
    // The type received with the zero value that ends the list, or 0 when the handler has to add
    // the terminator.
    uint8_t terminatorType;
};

void PrintTo(const MapCase &c, std::ostream *os)
{
    *os << c.name;
}

class SummaryListTest : public ResponsesTest, public ::testing::WithParamInterface<MapCase>
{
};

TEST_P(SummaryListTest, ArrayHoldsTheEntriesAndATerminator)
{
    const MapCase &c = GetParam();
    // No access is started first: a map is taken without one, as long as no array is held yet.
    Feed(MapPkt(0, c.entries));
    const kiv::MapSumElRec *map = strm.GetMapSumElArray();
    ASSERT_NE(map, nullptr);
    for (size_t i = 0; i < c.kept; ++i) {
        EXPECT_EQ(+map[i].qValue, c.entries[i].second);
        EXPECT_EQ(+map[i].bType, c.entries[i].first);
    }
    EXPECT_EQ(+map[c.kept].qValue, 0);
    EXPECT_EQ(+map[c.kept].bType, c.terminatorType);
}

// The values run from -1 downwards, so none is 0 and the list cannot end early. The first type is
// 0, which shows that the value alone marks the end.
std::vector<std::pair<uint8_t, int64_t>> Entries(int n)
{
    std::vector<std::pair<uint8_t, int64_t>> v;
    for (int i = 0; i < n; ++i)
        v.emplace_back(static_cast<uint8_t>(i), -1 - i);
    return v;
}

// A zero value ends the list but keeps its type, 9 or 0xAB. In FullBuffer 173 records of 9 bytes
// take 1557 bytes, and the array needs room for a 174th, the terminator, that the datagram did not
// bring.
INSTANTIATE_TEST_SUITE_P(
    Responses, SummaryListTest,
    ::testing::Values(MapCase{"Empty", {{9, 0}}, 0, 9},
                      MapCase{"TerminatorType", {{1, 5}, {0xAB, 0}, {2, 6}}, 1, 0xAB},
                      MapCase{"Unterminated", {{1, 5}, {2, 6}}, 2, 0},
                      MapCase{"FullBuffer", Entries(173), 173, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ status reports

struct StatusCase {
    const char *name;
    uint8_t status;
    bool inProgress;
    size_t sentAtOnce;     // while the report is handled
    size_t sentAfterPause; // once the busy pause is over
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.name;
}

class StatusReportTest : public ResponsesTest, public ::testing::WithParamInterface<StatusCase>
{
  protected:
    // The timer's turn once the busy pause has passed.
    void EndBusyPause()
    {
        if (KivDataStrmTestSeam::BusyResendDeadlineUs(strm).load() >= 0)
            KivDataStrmTestSeam::BusyResendDeadlineUs(strm).store(0);
        KivDataStrmTestSeam::BusyResendStep(strm, plat::MonotonicUs());
    }
};

TEST_P(StatusReportTest, SendsTheRequestAgainAsTheStatusSays)
{
    const StatusCase &c = GetParam();
    if (c.inProgress) {
        ASSERT_EQ(Read(20, 4), 0);
    }
    const size_t before = SentCount();
    trace.Clear();
    const int64_t t0 = plat::MonotonicUs();
    Feed(StatusPkt(c.status));
    const int64_t t1 = plat::MonotonicUs();
    EXPECT_TRUE(trace.Contains("\nStrmPktCmd_Status: " + std::to_string(c.status) + "\n"));
    EXPECT_EQ(SentCount() - before, c.sentAtOnce);
    const int64_t due = KivDataStrmTestSeam::BusyResendDeadlineUs(strm).load();
    if (c.sentAfterPause > 0) {
        EXPECT_GE(due, t0 + policy::kBusyPauseMs * 1000);
        EXPECT_LE(due, t1 + policy::kBusyPauseMs * 1000);
    } else {
        EXPECT_EQ(due, -1);
    }
    EndBusyPause();
    EXPECT_EQ(SentCount() - before, c.sentAtOnce + c.sentAfterPause);
    if (SentCount() > before) {
        EXPECT_EQ(+Sent().back().Record().qLba, 20);
        EXPECT_EQ(Sent().back().Record().wFlags & kiv::kFlagRepeat, kiv::kFlagRepeat);
    }
}

INSTANTIATE_TEST_SUITE_P(Responses, StatusReportTest,
                         ::testing::Values(StatusCase{"Working", 2, true, 0, 0},
                                           StatusCase{"Idle", 1, true, 1, 0},
                                           StatusCase{"Busy", 3, true, 0, 1},
                                           StatusCase{"Zero", 0, true, 0, 1},
                                           StatusCase{"IdleNoOperation", 1, false, 0, 0},
                                           StatusCase{"BusyNoOperation", 3, false, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A flood of busy reports holds nothing up: data that follow it are taken
// at once, and each pause gives one request, however many reports came.
TEST_F(StatusReportTest, BusyFloodGivesOneRequestPerPause)
{
    ASSERT_EQ(Read(0, 4), 0);
    ClearSent();
    for (int pause = 0; pause < 3; ++pause) {
        SCOPED_TRACE(pause);
        for (int i = 0; i < 200; ++i)
            Feed(StatusPkt(i % 2 == 0 ? 0 : 3));
        EXPECT_EQ(SentCount(), static_cast<size_t>(pause));
        // Not due yet: the timer's turn sends nothing.
        KivDataStrmTestSeam::BusyResendDeadlineUs(strm).store(plat::MonotonicUs() + 60000000);
        KivDataStrmTestSeam::BusyResendStep(strm, plat::MonotonicUs());
        EXPECT_EQ(SentCount(), static_cast<size_t>(pause));
        EndBusyPause();
        EndBusyPause();
        EXPECT_EQ(SentCount(), static_cast<size_t>(pause + 1));
    }
    Feed(DataPkt(0, 2));
    Feed(DataPkt(2, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {4}), 4);
    for (const auto &d : Sent()) {
        EXPECT_EQ(+d.Record().bCmd, kiv::StrmPktCmd_AccessData);
        EXPECT_EQ(+d.Record().qLba, 0);
    }
}

// The busy pause belongs to its operation: a cancel or a new request during
// it means the old request is not sent again, and a busy report of the new
// operation gets its own pause.
TEST_F(StatusReportTest, BusyPauseEndsWithItsOperation)
{
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "new request");
        ASSERT_EQ(Read(20, 4), 0);
        ClearSent();
        Feed(StatusPkt(3));
        if (cancel)
            EXPECT_EQ(strm.CancelCurrentOperation(), 0);
        else
            EXPECT_EQ(Read(40, 2), 0);
        EndBusyPause();
        auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(+sent[0].Record().bCmd,
                  cancel ? kiv::StrmPktCmd_Cancel : kiv::StrmPktCmd_AccessData);
        if (!cancel) {
            Feed(StatusPkt(3));
            EndBusyPause();
            sent = Sent();
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(+sent[1].Record().qLba, 40);
            strm.CancelCurrentOperation();
        }
        trace.Clear();
    }
}

// ------------------------------------------------------------ other commands

TEST_F(ResponsesTest, EveryDatagramMovesTheResendDeadline)
{
    const struct {
        uint8_t bCmd;
        const char *line;
    } cases[] = {{9, "\nUnknown StrmDrvPkt_bCmd: 9\n"},
                 {0, "\nUnknown StrmDrvPkt_bCmd: 0\n"},
                 {255, "\nUnknown StrmDrvPkt_bCmd: 255\n"},
                 {kiv::StrmPktCmd_Cancel, "\nStrmPktCmd_Cancel Response Error: 8\n"}};
    for (const auto &c : cases) {
        KivDataStrmTestSeam::ResendDeadlineMs(strm).store(-1);
        trace.Clear();
        kiv::StrmDrvPkt rec = engtest::Rec(c.bCmd);
        rec.wResult = 8;
        Feed(engtest::Datagram(rec));
        EXPECT_EQ(trace.Text(), c.line);
        EXPECT_GT(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), plat::MonotonicMs() + 5000);
    }
    EXPECT_TRUE(Sent().empty());
}

} // namespace
