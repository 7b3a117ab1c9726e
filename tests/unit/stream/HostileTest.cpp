// SPDX-License-Identifier: Apache-2.0
// Hostile input: malformed, foreign and out-of-place datagrams handed to the
// receive thread's filter and dispatch while a read, a write or a summary
// map is in progress. Each is dropped or handled as the protocol says;
// nothing is read or written outside the buffers (the sanitizer builds run
// this too), and the operation around it still ends with exact data.
#include "AccessTestFixture.h"
#include "support/KivDataStrmTestSeam.h"

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{

using engtest::DataPkt;
using engtest::EngineTest;
using engtest::RecvBuf;
using engtest::ResultPkt;

constexpr uint16_t kUnitPort = kiv::KIV_PORT_UNIT;
constexpr int64_t kReadLba = 100;
constexpr int64_t kReadUnits = 8;
constexpr int64_t kWriteLba = 300;
constexpr int64_t kWriteUnits = 6;

plat::SockAddrIn From(uint8_t last, uint16_t port = kUnitPort)
{
    plat::SockAddrIn a{};
    a.sin_family = plat::kAfInet;
    a.sin_port = plat::HostToNet16(port);
    a.sin_addr = plat::HostToNet32(0x7F000000u | last);
    return a;
}

// A datagram as it arrives: its bytes (the receive call's length) and where
// it came from.
struct Arrival {
    std::vector<uint8_t> bytes;
    plat::SockAddrIn from = From(2);
};

Arrival Of(const RecvBuf &buf, int n, plat::SockAddrIn from = From(2))
{
    return {std::vector<uint8_t>(buf.begin(), buf.begin() + n), from};
}

// A whole stream-driver datagram: its length from the header it carries.
Arrival Whole(const RecvBuf &buf, plat::SockAddrIn from = From(2))
{
    return Of(buf, kiv::LoadLe16(buf.data() + 1), from);
}

RecvBuf DataRec(int64_t lba, int64_t count, uint16_t unitSize, int nData)
{
    kiv::StrmDrvPkt rec = engtest::Rec(kiv::StrmPktCmd_Data);
    rec.qLba = lba;
    rec.qCount = count;
    rec.wUnitSize = unitSize;
    std::vector<uint8_t> data(static_cast<size_t>(nData), 0xEE);
    return engtest::Datagram(rec, data.data(), nData);
}

// What a case's check may look at after the datagram.
struct Probe {
    CKivDataStrm &strm;
    kivtest::TraceCapture &trace;
    std::vector<engtest::SentDatagram> sent;
    const std::vector<engtest::SentDatagram> &Sent() const { return sent; }
    size_t SentCount() const { return sent.size(); }
    bool bChunkTakenOnTrust = false; // the datagram moved a write on without proof
};

enum class State { Idle, Read, Write, SummaryMap, ReadAfterOldRead };

struct HostileCase {
    const char *name;
    State state;
    std::function<Arrival()> make;
    // The datagram is dropped or changes nothing of the operation: no send,
    // no stored unit, the request as it was.
    bool changesNothing;
    // Extra checks on what the datagram did; may be empty.
    std::function<void(Probe &)> check;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<uint8_t> Raw(std::initializer_list<uint8_t> head, size_t n)
{
    std::vector<uint8_t> v(head);
    v.resize(n, 0);
    return v;
}

// A summary map of 173 entries, none of them zero: the datagram fills the
// receive buffer and has no terminator.
Arrival FullMap()
{
    std::vector<std::pair<uint8_t, int64_t>> entries;
    entries.reserve(kiv::kMaxMapSumEls);
    for (int i = 0; i < kiv::kMaxMapSumEls; ++i)
        entries.emplace_back(static_cast<uint8_t>(i + 1), int64_t{1000} + i);
    Arrival a = Whole(engtest::MapPkt(0, entries));
    a.bytes.resize(kiv::kRecvBufferSize, 0xFF); // the 7 spare bytes: no zero entry either
    return a;
}

// An announcement whose texts fill their spaces without a terminator.
Arrival UnterminatedAnnouncement(size_t n)
{
    std::vector<uint8_t> d(kiv::kPktHdrSize, 0);
    d[0] = kiv::kSignature;
    kiv::StoreLe16(d.data() + 1, static_cast<uint16_t>(n));
    d[4] = kiv::PktType_UnitInfo;
    d.resize(n, 'A');
    return {d, From(7)};
}

void ExpectTraceBounded(Probe &t)
{
    // The four texts at their full spaces, never beyond.
    EXPECT_TRUE(t.trace.Contains(std::string(kiv::kivinfo::szKivStr1Size, 'A') + " " +
                                 std::string(kiv::kivinfo::szKivStr2Size, 'A') + " ("));
    EXPECT_LT(t.trace.Text().size(), 1000u);
}

void NextChunkSent(Probe &t)
{
    t.bChunkTakenOnTrust = true;
    ASSERT_EQ(t.SentCount(), 2u);
    EXPECT_EQ(+t.Sent().back().Record().qLba, kWriteLba + 2);
    EXPECT_EQ(+t.Sent().back().Record().qCount, 2);
}

// clang-format off
const HostileCase kCases[] = {
    {"OneByte", State::Read, [] { return Arrival{{kiv::kSignature}}; }, true, {}},
    {"HeaderOnlyStrmDrv", State::Read,
     [] { return Arrival{Raw({2, 7, 0, 0, 6, 0, 0}, 7)}; }, true,
     [](Probe &t) { EXPECT_TRUE(t.trace.Contains("\nUnknown StrmDrvPkt_bCmd: 0\n")); }},
    {"ZeroUnitSize", State::Read, [] { return Whole(DataRec(kReadLba, 2, 0, 0)); }, true, {}},
    {"OversizedCount", State::Read,
     [] { return Whole(DataRec(kReadLba, int64_t{1} << 40, 512, 1024)); }, true, {}},
    {"CountTimesSizeBeyondTheBuffer", State::Read,
     [] { return Whole(DataRec(kReadLba, 4, 512, 1024)); }, true, {}},
    {"NegativeCount", State::Read, [] { return Whole(DataRec(kReadLba, -2, 512, 0)); }, true, {}},
    {"MostNegativeCount", State::Read,
     [] { return Whole(DataRec(kReadLba, std::numeric_limits<int64_t>::min(), 512, 0)); }, true, {}},
    {"LbaNearTheTop", State::Read,
     [] { return Whole(DataRec(std::numeric_limits<int64_t>::max() - 1, 2, 512, 1024)); }, false,
     [](Probe &t) {
         // Far past the read's end: no gap of this read, dropped without
         // asking.
         EXPECT_EQ(t.SentCount(), 1u);
     }},
    {"ForeignUnitsDataInOrder", State::Read,
     [] { return Arrival{Whole(DataPkt(kReadLba, 2)).bytes, From(9)}; }, true,
     [](Probe &t) { EXPECT_EQ(KivDataStrmTestSeam::ResendDeadlineMs(t.strm).load(), -2); }},
    {"WrongSourcePort", State::Read,
     [] { return Arrival{Whole(DataPkt(kReadLba, 2)).bytes, From(2, 52294)}; }, true, {}},
    {"BadSignature", State::Read,
     [] { Arrival a = Whole(DataPkt(kReadLba, 2)); a.bytes[0] = 3; return a; }, true, {}},
    {"UnknownType", State::Read,
     [] { Arrival a = Whole(DataPkt(kReadLba, 2)); a.bytes[4] = 7; return a; }, true, {}},
    {"Type11", State::Read, [] { return Arrival{Raw({2, 40, 0, 0, 11, 0, 0}, 40)}; }, true, {}},
    {"ShortFirmwareService", State::Read,
     [] { return Arrival{Raw({2, 20, 0, 0, 9, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xFF}, 12)}; }, true,
     [](Probe &t) { EXPECT_TRUE(t.trace.Contains("Cmd=-1, Key=12345678, Param1=1234567812345678")); }},
    {"ForeignFirmwareService", State::Read,
     [] { return Arrival{Raw({2, 36, 1, 0, 9, 0, 0, 1}, 292), From(9)}; }, true,
     [](Probe &t) { EXPECT_FALSE(t.trace.Contains("FwServicePkt")); }},
    {"UnterminatedTexts", State::Read, [] { return UnterminatedAnnouncement(kiv::kUnitInfoPktSize); },
     true, ExpectTraceBounded},
    {"AnnouncementOfFullLength", State::Read,
     [] { return UnterminatedAnnouncement(kiv::kRecvBufferSize); }, true,
     [](Probe &t) {
         ExpectTraceBounded(t);
         std::vector<uint8_t> info(kiv::kKivInfoSize);
         ASSERT_TRUE(t.strm.GetKivInfo(1, info.data()));
         EXPECT_EQ(info, std::vector<uint8_t>(kiv::kKivInfoSize, 'A'));
     }},
    {"ShortAnnouncement", State::Read, [] { return UnterminatedAnnouncement(10); }, true,
     [](Probe &t) {
         std::vector<uint8_t> info(kiv::kKivInfoSize, 0x55);
         ASSERT_TRUE(t.strm.GetKivInfo(1, info.data()));
         EXPECT_EQ(info[2], 'A');
         EXPECT_EQ(info[3], 0);
         EXPECT_EQ(info.back(), 0);
     }},
    {"UnknownCommand", State::Read,
     [] { return Whole(engtest::Datagram(engtest::Rec(200))); }, true,
     [](Probe &t) { EXPECT_TRUE(t.trace.Contains("\nUnknown StrmDrvPkt_bCmd: 200\n")); }},
    {"CancelResultMidRead", State::Read,
     [] { return Whole(engtest::Datagram(engtest::Rec(kiv::StrmPktCmd_Cancel))); }, true, {}},
    {"SummaryMapMidRead", State::Read, [] { return Whole(engtest::MapPkt(0, {{1, 5}})); }, false,
     [](Probe &t) {
         // Kept, but a read is no summary-map access: it goes on, and its
         // units come in.
         EXPECT_EQ(t.strm.GetStatus(), KIV_STATUS_IN_PROGRESS);
         ASSERT_NE(t.strm.GetMapSumElArray(), nullptr);
     }},
    {"OldRequestsData", State::ReadAfterOldRead, [] { return Whole(DataPkt(kReadLba - 50, 2)); },
     false,
     [](Probe &t) {
         // Dropped; the current request is asked for again once.
         EXPECT_EQ(t.strm.GetNumberOfBlocks(), 0);
         EXPECT_EQ(+t.Sent().back().Record().qLba, kReadLba);
     }},
    {"ReadDataMidWrite", State::Write, [] { return Whole(DataPkt(kWriteLba, 2)); }, true,
     [](Probe &t) { EXPECT_TRUE(t.trace.Contains(".")); }},
    // The fields of an acknowledgement are the unit's own: one that names no
    // chunk already acknowledged is taken for the chunk in flight, whatever
    // its values, and the library moves on by its own count.
    {"AckOfAnotherChunk", State::Write,
     [] { return Whole(ResultPkt(0, kWriteLba + 64, 2)); }, false, NextChunkSent},
    {"AckWithOversizedCount", State::Write,
     [] { return Whole(ResultPkt(0, kWriteLba, int64_t{1} << 40)); }, false, NextChunkSent},
    {"AckWithNegativeCount", State::Write, [] { return Whole(ResultPkt(0, kWriteLba, -2)); },
     false, NextChunkSent},
    {"FullSummaryMapWithoutTerminator", State::SummaryMap, FullMap, false,
     [](Probe &t) {
         const kiv::MapSumElRec *m = t.strm.GetMapSumElArray();
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(+m[kiv::kMaxMapSumEls - 1].qValue, 1000 + kiv::kMaxMapSumEls - 1);
         EXPECT_EQ(+m[kiv::kMaxMapSumEls].qValue, 0); // closed by the library
     }},
    {"SummaryMapEntryCutOff", State::SummaryMap,
     [] { Arrival a = Whole(engtest::MapPkt(0, {{1, 0x0102030405}})); a.bytes.resize(kiv::kStrmDataOffset + 3); return a; },
     false,
     [](Probe &t) {
         const kiv::MapSumElRec *m = t.strm.GetMapSumElArray();
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(+m[0].qValue, 0x030405); // the missing bytes read as zeros
         EXPECT_EQ(+m[1].qValue, 0);
     }},
    {"DataWhileIdle", State::Idle, [] { return Whole(DataPkt(0, 2)); }, true,
     [](Probe &t) { EXPECT_TRUE(t.trace.Contains(".")); }},
    {"StatusOneWhileIdle", State::Idle, [] { return Whole(engtest::StatusPkt(1)); }, true, {}},
};
// clang-format on

class HostileTest : public EngineTest, public ::testing::WithParamInterface<HostileCase>
{
  protected:
    HostileTest()
    {
        KivDataStrmTestSeam::InsertUnit(strm, From(2),
                                        std::vector<uint8_t>(kiv::kKivInfoSize, 0).data());
    }

    void Enter(State state)
    {
        switch (state) {
        case State::Idle:
            break;
        case State::Read:
            ASSERT_EQ(Read(kReadLba, kReadUnits), 0);
            break;
        case State::ReadAfterOldRead:
            ASSERT_EQ(Read(kReadLba - 50, kReadUnits), 0);
            ASSERT_EQ(Read(kReadLba, kReadUnits), 0);
            break;
        case State::Write:
            ASSERT_EQ(Write(kWriteLba, kWriteUnits, 512, m_src.data()), 0);
            break;
        case State::SummaryMap:
            ASSERT_EQ(strm.AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr), 0);
            break;
        }
    }

    void Arrive(const Arrival &a)
    {
        uint8_t abBuf[kiv::kRecvBufferSize] = {};
        const size_t n = std::min(a.bytes.size(), sizeof(abBuf));
        std::memcpy(abBuf, a.bytes.data(), n);
        KivDataStrmTestSeam::HandleDatagram(strm, abBuf, static_cast<int>(n), a.from);
    }

    // Runs the operation to its end with good datagrams and checks its data.
    void FinishExactly(State state)
    {
        if (state == State::Read || state == State::ReadAfterOldRead) {
            for (int64_t lba = kReadLba; lba < kReadLba + kReadUnits; lba += 2)
                Arrive(Whole(DataPkt(lba, 2)));
            Arrive(Whole(ResultPkt(0)));
            EXPECT_EQ(strm.GetStatus(), 0);
            EXPECT_EQ(CheckBlocks(kReadLba, {kReadUnits}), kReadUnits);
        } else if (state == State::Write) {
            for (int i = 0; i < 8 && strm.IsInProgress(); ++i) {
                const kiv::StrmDrvPkt last = Sent().back().Record();
                Arrive(Whole(ResultPkt(0, last.qLba, last.qCount)));
            }
            // A foreign answer taken for the first chunk proves nothing:
            // the write says so instead of calling it a success.
            EXPECT_EQ(strm.GetStatus(), m_bChunkTakenOnTrust ? KIV_RESULT_UNPROVED : 0);
            std::vector<uint8_t> written;
            for (const auto &d : Sent())
                written.insert(written.end(), d.bytes.begin() + kiv::kStrmDataOffset,
                               d.bytes.end());
            EXPECT_EQ(written, m_src);
            EXPECT_EQ(SentCount(), static_cast<size_t>(kWriteUnits / 2));
        }
    }

    bool m_bChunkTakenOnTrust = false;
    std::vector<uint8_t> m_src = [] {
        std::vector<uint8_t> v(kWriteUnits * 512);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<uint8_t>(i * 7 + i / 512);
        return v;
    }();
};

TEST_P(HostileTest, DroppedOrHandledAndTheDataStayExact)
{
    const HostileCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Enter(c.state));
    // A marker: only a datagram from the selected unit may move the deadline.
    KivDataStrmTestSeam::ResendDeadlineMs(strm).store(-2);
    const size_t sentBefore = SentCount();
    const kiv::StrmDrvPkt requestBefore = KivDataStrmTestSeam::Request(strm);
    trace.Clear();

    Arrive(c.make());

    if (c.changesNothing) {
        EXPECT_EQ(SentCount(), sentBefore);
        EXPECT_EQ(
            std::memcmp(&KivDataStrmTestSeam::Request(strm), &requestBefore, sizeof requestBefore),
            0);
        EXPECT_EQ(strm.GetNumberOfBlocks(), 0);
        EXPECT_EQ(strm.GetFirstBlock(), nullptr);
    }
    if (c.check) {
        Probe probe{strm, trace, Sent()};
        c.check(probe);
        m_bChunkTakenOnTrust = probe.bChunkTakenOnTrust;
    }
    if (!HasFatalFailure() && strm.IsInProgress())
        FinishExactly(c.state);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A summary map in the middle of a read (late, or sent unasked) does not
// end it: the read gets every unit, and a later map does not change how it
// ended either.
TEST_F(HostileTest, SummaryMapEndsOnlyASummaryMapAccess)
{
    ASSERT_EQ(Read(kReadLba, kReadUnits), 0);
    Arrive(Whole(DataPkt(kReadLba, 2)));
    Arrive(Whole(engtest::MapPkt(0, {{1, 5}})));
    EXPECT_TRUE(strm.IsInProgress());
    FinishExactly(State::Read);
    ASSERT_EQ(Read(kReadLba, kReadUnits), 0);
    Arrive(Whole(ResultPkt(7)));
    ASSERT_EQ(strm.GetStatus(), 7);
    delete[] KivDataStrmTestSeam::SummaryMap(strm).exchange(nullptr);
    Arrive(Whole(engtest::MapPkt(0, {{1, 5}})));
    EXPECT_EQ(strm.GetStatus(), 7);
}

} // namespace
