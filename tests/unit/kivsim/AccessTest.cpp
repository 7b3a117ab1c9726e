// SPDX-License-Identifier: Apache-2.0
// Reads, writes, summary maps, status and cancel, as the library would see
// them on the wire.
#include "SimFixture.h"

#include <chrono>
#include <thread>

namespace kivsimtest
{
namespace
{

using kiv::StrmPktCmd_AccessData;
using kiv::StrmPktCmd_Data;

// Checks a read's data datagrams: in order from `lba`, `perDatagram` units
// each, every byte the pattern's; returns the units seen.
int64_t CheckStream(const std::vector<Datagram> &got, int64_t lba, int unitSize, int perDatagram)
{
    // The address at which the next data datagram has to start; a gap, a repeat or a swapped pair
    // shows as a mismatch with qLba.
    int64_t next = lba;
    for (const Datagram &d : got) {
        // Other packets are passed over, the closing response among them, so callers can hand in
        // everything they received.
        if (d.Type() != kiv::PktType_StrmDrv || d.Rec().bCmd != StrmPktCmd_Data) {
            continue;
        }
        const auto r = d.Rec();
        EXPECT_EQ(r.qLba, next);
        // An upper bound only, as the last datagram of a run may be short: 5 units at 2 per
        // datagram come as 2, 2 and 1.
        EXPECT_LE(r.qCount, perDatagram);
        EXPECT_EQ(r.wUnitSize, unitSize);
        // The data follows a 36-byte record, so two units of 512 bytes make 36 + 1024 = 1060
        // bytes.
        EXPECT_EQ(d.bytes.size(), static_cast<size_t>(36 + r.qCount * unitSize));
        // The length field sits at offset 1 in little-endian order and counts the whole datagram,
        // record included.
        EXPECT_EQ(kiv::LoadLe16(d.bytes.data() + 1), d.bytes.size()) << "wLength";
        std::vector<uint8_t> want(static_cast<size_t>(r.qCount * unitSize));
        kivsim::FillPattern(r.qLba, r.qCount, unitSize, want.data());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), d.Data())) << "data of LBA " << r.qLba;
        // Continues from the address received, not the one expected, so that one lost datagram is
        // reported once and not again for those after it.
        next = r.qLba + r.qCount;
    }
    // The distance covered from `lba`, which equals the units received when there was no gap; zero
    // when no data came.
    return next - lba;
}

TEST_F(SimTest, ReadOf300UnitsStreamsThePatternThenOneResponse)
{
    Start();
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 1000, 300, 512)));
    const std::vector<Datagram> got = UntilCmd(StrmPktCmd_AccessData);
    // 300 units at two per datagram make 150 data datagrams, and the response is the 151st.
    ASSERT_EQ(got.size(), 151u);
    for (size_t i = 0; i < 150; ++i) {
        EXPECT_EQ(got[i].bytes.size(), 1060u);
        EXPECT_EQ(got[i].Rec().qCount, 2);
        EXPECT_EQ(got[i].Rec().abUnitStatus[0], 0);
    }
    EXPECT_EQ(CheckStream(got, 1000, 512, 2), 300);
    const auto r = got.back().Rec();
    EXPECT_EQ(r.wResult, 0);
    EXPECT_EQ(got.back().bytes.size(), 36u);
    EXPECT_FALSE(host.Recv(200)) << "nothing after the response";
    EXPECT_EQ(sim->Stats(0).dataSent, 150u);
}

TEST_F(SimTest, ReadShapesByUnitSizeAndCount)
{
    Start();
    struct Case {
        int64_t lba, count;
        uint16_t unitSize;
        std::vector<int64_t> counts;
        uint16_t result;
    };
    // The image ends at unit 4096. A read of 10 at 4094 therefore gets two units, and count -1 at
    // 4090 gets 4096 - 4090 = 6. Units of one byte travel up to 1024 to a datagram, so 2500 come
    // as 1024 + 1024 + 452.
    const Case cases[] = {
        {0, 5, 512, {2, 2, 1}, 0},
        {100, 2500, 1, {1024, 1024, 452}, 0},
        {7, 0, 512, {}, 0},
        {4094, 10, 512, {2}, 33},      // beyond the image: what exists, then the error
        {4090, -1, 512, {2, 2, 2}, 0}, // a negative count reads to the end
        {5000, 1, 512, {}, 33},
        {0, 1, 4096, {}, 22}, // a unit size the unit does not have
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, c.lba, c.count, c.unitSize)));
        const std::vector<Datagram> got = UntilCmd(StrmPktCmd_AccessData);
        ASSERT_FALSE(got.empty());
        std::vector<int64_t> counts;
        // Stops one short of the end, because the last entry is the response and not data.
        for (size_t i = 0; i + 1 < got.size(); ++i) {
            counts.push_back(got[i].Rec().qCount);
        }
        EXPECT_EQ(counts, c.counts) << c.lba << "+" << c.count << " of " << c.unitSize;
        EXPECT_EQ(got.back().Rec().wResult, c.result) << c.lba << "+" << c.count;
        // The refused unit size brings no data, so there is nothing to compare. The totals need no
        // check here, as the counts above already fix them.
        if (c.unitSize != 4096) {
            CheckStream(got, c.lba, c.unitSize, c.unitSize == 512 ? 2 : 1024);
        }
    }
}

TEST_F(SimTest, BadRangeMarksItsUnitsAndFailsTheRead)
{
    // The range starts at LBA 11, covers 2 units, fails a request with result 0x1234 and marks its
    // units with status 0xE5.
    Start(1, [](kivsim::UnitConfig &u) { u.badRanges.push_back({11, 2, 0x1234, 0xE5, 512}); });
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 8, 8, 512)));
    const std::vector<Datagram> got = UntilCmd(StrmPktCmd_AccessData);
    ASSERT_EQ(got.size(), 5u);
    // A row is one datagram of two units: 8-9, 10-11, 12-13, 14-15. LBA 11 is the second unit of
    // its datagram and 12 the first of the next, so the marks land in different columns. The
    // stream goes on past the bad units, and the failure shows in the final result.
    const uint8_t want[4][2] = {{0, 0}, {0, 0xE5}, {0xE5, 0}, {0, 0}}; // LBAs 8..15, 11 and 12 bad
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].Rec().abUnitStatus[0], want[i][0]) << i;
        EXPECT_EQ(got[i].Rec().abUnitStatus[1], want[i][1]) << i;
    }
    EXPECT_EQ(got.back().Rec().wResult, 0x1234);
    // LBAs 0 to 7 stop short of the range.
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 8, 512)));
    EXPECT_EQ(UntilCmd(StrmPktCmd_AccessData).back().Rec().wResult, 0)
        << "a run that misses the range";
}

TEST_F(SimTest, NewRequestSupersedesTheStreamBeingSent)
{
    Start(1, [](kivsim::UnitConfig &u) {
        u.rateBytesPerSec = 200000;
        u.burstDatagrams = 4;
    });
    // 4000 units are 2,048,000 bytes, about ten seconds at this rate, so the stream is still
    // running when the next request arrives.
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 4000, 512)));
    // Waiting for a first data datagram proves that the old read is being served before the new
    // one is sent.
    ASSERT_TRUE(NextCmd(StrmPktCmd_Data));
    // The library asks again from a later address (a gap), with 0x0080 set.
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 3000, 6, 512, {}, 0x0080)));
    const std::vector<Datagram> got = UntilCmd(StrmPktCmd_AccessData);
    ASSERT_GE(got.size(), 4u);
    // Datagrams sent before the unit heard the new request may still come
    // first; from the first of the new run on, only the new run.
    auto first = std::find_if(got.begin(), got.end(),
                              [](const Datagram &d) { return d.Rec().qLba == 3000; });
    // UntilCmd ends at the first answer. If the dropped read were answered before the new run
    // began, the list would hold no datagram for 3000 and fail here.
    ASSERT_NE(first, got.end());
    // Six units make three data datagrams, and the response is the fourth.
    EXPECT_EQ(got.end() - first, 4);
    EXPECT_EQ(CheckStream(std::vector<Datagram>(first, got.end()), 3000, 512, 2), 6);
    EXPECT_EQ(got.back().Rec().wResult, 0);
}

// A unit that queues serves every request whole, in the order it heard
// them, each with a stream and an answer of its own; a write waits its turn
// too, and the unit counts itself working (status 2) until the last is done.
TEST_F(SimTest, QueueingUnitServesEachRequestWholeInArrivalOrder)
{
    Start(1, [](kivsim::UnitConfig &u) {
        u.serve = kivsim::Serve::Queue;
        u.rateBytesPerSec = 200000;
        u.burstDatagrams = 4;
        // Without a busy time after the write, the unit can report status 1 as soon as the last
        // request is done.
        u.writeBusyMs = 0;
    });
    const std::vector<uint8_t> data(1024, 0x77);
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 100, 512)));
    // This takes the first datagram of the first read off the socket, so the tally below must
    // start with its two units already counted.
    ASSERT_TRUE(NextCmd(StrmPktCmd_Data));
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 3000, 6, 512, {}, 0x0080)));
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kiv::StrmPktAccess_Write, 40, 2, 512, data)));
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 10, 3, 512)));
    // Each answer closes one request: LBA and count of the data before it.
    struct Served {
        int64_t firstLba = -1, units = 0, answerLba = 0;
        bool operator==(const Served &o) const
        {
            return firstLba == o.firstLba && units == o.units && answerLba == o.answerLba;
        }
    };
    // The last element is the request now being received. An answer completes it and opens a new
    // one, so an unused element is left at the end and removed after the loop.
    std::vector<Served> served(1);
    served[0] = {0, 2, 0}; // the datagram NextCmd took
    // The count moves on answers alone; the time limit on Recv keeps a missing one from hanging
    // the loop.
    for (int answers = 0; answers < 4;) {
        std::optional<Datagram> d = host.Recv(2000);
        ASSERT_TRUE(d) << answers << " answers came";
        if (d->Type() != kiv::PktType_StrmDrv) {
            continue;
        }
        const auto r = d->Rec();
        Served &s = served.back();
        if (r.bCmd == StrmPktCmd_Data) {
            // The first data of a request has no predecessor and is compared with itself. Later
            // data must start at firstLba + units, so two streams mixed together would fail here.
            EXPECT_EQ(r.qLba, s.firstLba < 0 ? r.qLba : s.firstLba + s.units) << "in order";
            s.firstLba = s.firstLba < 0 ? r.qLba : s.firstLba;
            s.units += r.qCount;
        } else if (r.bCmd == StrmPktCmd_AccessData) {
            EXPECT_EQ(r.wResult, 0);
            s.answerLba = r.qLba;
            served.emplace_back();
            ++answers;
        }
    }
    served.pop_back();
    // The write has an answer but no data, hence -1 and 0 units in the third entry.
    const std::vector<Served> want = {{0, 100, 0}, {3000, 6, 3000}, {-1, 0, 40}, {10, 3, 10}};
    EXPECT_EQ(served, want);
    EXPECT_EQ(sim->ReadImage(0, 40, 2), data);
    EXPECT_EQ(Status(), 1) << "nothing left in hand";
    EXPECT_EQ(sim->Stats(0).accessRequests, 4u);
    // At two units per datagram, reads of 100, 6 and 3 units need 50, 3 and 2 datagrams; the odd
    // unit travels alone.
    EXPECT_EQ(sim->Stats(0).dataSent, 50u + 3u + 2u);
}

TEST_F(SimTest, CancelEmptiesTheQueue)
{
    Start(1, [](kivsim::UnitConfig &u) {
        u.serve = kivsim::Serve::Queue;
        u.rateBytesPerSec = 200000;
        u.burstDatagrams = 4;
    });
    // 400 units are 204,800 bytes, about a second at this rate, which leaves time to queue a
    // second read and ask for the status while the first still runs.
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 400, 512)));
    ASSERT_TRUE(NextCmd(StrmPktCmd_Data));
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 3000, 6, 512)));
    EXPECT_EQ(Status(), 2) << "a read in hand and one waiting";
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Cancel)));
    ASSERT_TRUE(NextCmd(kiv::StrmPktCmd_Cancel));
    // The predicate never holds, so this gathers whatever arrives within the time limit.
    const std::vector<Datagram> after = host.RecvUntil([](const Datagram &) { return false; }, 300);
    for (const Datagram &d : after) {
        EXPECT_NE(d.Rec().bCmd, StrmPktCmd_AccessData) << "no request was served after the cancel";
        // Data of the waiting read would carry this address, so its absence shows that the cancel
        // reached the queue as well as the running stream.
        EXPECT_NE(d.Rec().qLba, 3000);
    }
    EXPECT_EQ(Status(), 1);
}

TEST_F(SimTest, WriteChunksAreStoredAndAcknowledgedWithTheirAddress)
{
    Start(1, [](kivsim::UnitConfig &u) { u.writeBusyMs = 300; });
    struct Case {
        int64_t lba, count;
        uint16_t unitSize;
    };
    // The rows are a full datagram, the single unit that follows it, units of one byte, and an
    // empty write, which is acknowledged like the others. For one-byte units the LBA counts bytes,
    // so 5000 lies in a different place from the 512-byte rows.
    const Case cases[] = {{100, 2, 512}, {102, 1, 512}, {5000, 1000, 1}, {0, 0, 512}};
    for (const Case &c : cases) {
        std::vector<uint8_t> data(static_cast<size_t>(c.count * c.unitSize));
        for (size_t i = 0; i < data.size(); ++i) {
            // The bytes depend on position and address, so data stored at a wrong offset or left
            // from another row does not match.
            data[i] = static_cast<uint8_t>(i * 13 + c.lba);
        }
        ASSERT_TRUE(host.SendToUnit(
            Unit(), Access(kiv::StrmPktAccess_Write, c.lba, c.count, c.unitSize, data, 0x0080)));
        std::optional<Datagram> ack = NextCmd(StrmPktCmd_AccessData);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->bytes.size(), 36u);
        EXPECT_EQ(ack->Rec().qLba, c.lba);
        EXPECT_EQ(ack->Rec().qCount, c.count);
        EXPECT_EQ(ack->Rec().wResult, 0);
        EXPECT_EQ(sim->ReadImage(0, c.lba, c.count, c.unitSize), data) << c.lba;
    }
    // Two units and one unit of 512 bytes plus 1000 single bytes make 2536; the empty write adds
    // nothing.
    EXPECT_EQ(sim->Stats(0).bytesWritten, 3u * 512 + 1000);
}

// What a unit may put in its acknowledgement's fields, as configured; the
// write's first chunk is the one without the repeat flag.
TEST_F(SimTest, AcknowledgementFieldsAsConfigured)
{
    struct Case {
        kivsim::AckFields fields;
        std::vector<std::pair<int64_t, int64_t>> acks; // qLba, qCount of each answer
    };
    // The chunks are 100+2, 102+2 and 104+1. NextAndDone answers with the address after the chunk
    // and the units written so far: 102 and 2, then 104 and 4, then 105 and 5. FirstChunk repeats
    // the address and count of the first chunk in later answers.
    const Case cases[] = {
        {kivsim::AckFields::Echo, {{100, 2}, {102, 2}, {104, 1}}},
        {kivsim::AckFields::NextAndDone, {{102, 2}, {104, 4}, {105, 5}}},
        {kivsim::AckFields::FirstChunk, {{100, 2}, {100, 2}, {100, 2}}},
        {kivsim::AckFields::Zeros, {{0, 0}, {0, 0}, {0, 0}}},
    };
    const struct {
        int64_t lba, count;
        uint16_t flags;
    } chunks[] = {{100, 2, 0}, {102, 2, 0x0080}, {104, 1, 0x0080}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fields));
        // A fatal failure inside Start would return from Start alone; the wrapper ends the test
        // before the loop talks to a unit that did not come up.
        ASSERT_NO_FATAL_FAILURE(Start(1, [&c](kivsim::UnitConfig &u) { u.ackFields = c.fields; }));
        for (size_t i = 0; i < std::size(chunks); ++i) {
            const std::vector<uint8_t> data(static_cast<size_t>(chunks[i].count) * 512, 0x5A);
            ASSERT_TRUE(
                host.SendToUnit(Unit(), Access(kiv::StrmPktAccess_Write, chunks[i].lba,
                                               chunks[i].count, 512, data, chunks[i].flags)));
            std::optional<Datagram> ack = NextCmd(StrmPktCmd_AccessData);
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->Rec().qLba, c.acks[i].first) << i;
            EXPECT_EQ(ack->Rec().qCount, c.acks[i].second) << i;
        }
        // The three chunks join up to units 100 to 104, and all five must be stored whatever the
        // answers say.
        EXPECT_EQ(sim->ReadImage(0, 100, 5), std::vector<uint8_t>(5 * 512, 0x5A));
        // The next pass calls Start again with another setting, so this simulator is stopped
        // first.
        sim->Stop();
    }
}

TEST_F(SimTest, RepeatedChunkIsStoredAgain)
{
    Start();
    std::vector<uint8_t> a(1024, 0x11), b(1024, 0x22);
    // The third chunk equals the first. A unit that dropped it as already seen would leave the
    // contents of `b` in the image.
    for (const auto *data : {&a, &b, &a}) {
        ASSERT_TRUE(host.SendToUnit(Unit(), Access(kiv::StrmPktAccess_Write, 40, 2, 512, *data)));
        ASSERT_TRUE(NextCmd(StrmPktCmd_AccessData));
    }
    EXPECT_EQ(sim->ReadImage(0, 40, 2), a);
}

TEST_F(SimTest, RefusedWriteChunksAreNotStored)
{
    Start(1, [](kivsim::UnitConfig &u) { u.badRanges.push_back({50, 1, 9, 0xE0, 512}); });
    struct Case {
        int64_t lba, count;
        uint16_t unitSize;
        size_t dataLen;
        uint16_t result;
    };
    // 49 + 2 reaches the bad unit 50, and 4095 + 2 goes one unit past the end at 4096. Two units
    // need 1024 bytes, so 600 are too few. Count -1, which a read takes as "to the end", is
    // refused for a write.
    const Case cases[] = {
        {49, 2, 512, 1024, 9},                         // touches the bad range
        {4095, 2, 512, 1024, 33},                      // beyond the image
        {10, 2, 512, 600, 22},                         // carries less than qCount units
        {10, 2, 4096, 1024, 22},                       // unknown unit size
        {10, -1, 512, 512, 22},   {10, 2, 512, 0, 22}, // a write without data
    };
    for (const Case &c : cases) {
        // Units 10 and 11 are the target of the last four rows, so comparing them before and after
        // shows that not even the part of the data that did arrive was stored.
        const std::vector<uint8_t> before = sim->ReadImage(0, 10, 2);
        ASSERT_TRUE(
            host.SendToUnit(Unit(), Access(kiv::StrmPktAccess_Write, c.lba, c.count, c.unitSize,
                                           std::vector<uint8_t>(c.dataLen, 0x5A))));
        std::optional<Datagram> ack = NextCmd(StrmPktCmd_AccessData);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->Rec().wResult, c.result) << c.lba << "+" << c.count;
        EXPECT_EQ(sim->ReadImage(0, 10, 2), before);
    }
    // Unit 49 itself is good, but a chunk that touches a bad unit is refused whole, so both units
    // still hold the image's initial pattern.
    EXPECT_EQ(sim->ReadImage(0, 49, 2), [] {
        std::vector<uint8_t> p(1024);
        kivsim::FillPattern(49, 2, 512, p.data());
        return p;
    }());
    EXPECT_EQ(sim->Stats(0).bytesWritten, 0u);
}

TEST_F(SimTest, StatusFollowsTheRequestInHand)
{
    // At this rate the 153,600 bytes of the read below take about a second and a half, enough to
    // ask for the status in between.
    Start(1, [](kivsim::UnitConfig &u) {
        u.rateBytesPerSec = 100000;
        u.writeBusyMs = 300;
    });
    EXPECT_EQ(Status(), 1) << "no request in hand";
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 300, 512)));
    EXPECT_EQ(Status(), 2) << "streaming";
    // The longer limit allows for the slow stream, whose answer comes after all of its data.
    ASSERT_TRUE(NextCmd(StrmPktCmd_AccessData, 5000));
    EXPECT_EQ(Status(), 1) << "read answered";
    ASSERT_TRUE(host.SendToUnit(
        Unit(), Access(kiv::StrmPktAccess_Write, 0, 2, 512, std::vector<uint8_t>(1024))));
    ASSERT_TRUE(NextCmd(StrmPktCmd_AccessData));
    // The chunk is already acknowledged, yet the unit stays at work for writeBusyMs in case more
    // chunks follow.
    EXPECT_EQ(Status(), 2) << "a write sequence goes on";
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // past writeBusyMs
    EXPECT_EQ(Status(), 1) << "the write sequence is over";
    // The override replaces the status the unit would report, and -1 lifts it again.
    sim->SetStatusOverride(0, 3);
    EXPECT_EQ(Status(), 3);
    sim->SetStatusOverride(0, -1);
    EXPECT_EQ(Status(), 1);
    // Seven status questions, one read and one write make nine; status requests count here too.
    EXPECT_EQ(sim->Stats(0).requestsServed, 9u);
}

TEST_F(SimTest, CancelStopsTheStreamAndIsAnswered)
{
    Start(1, [](kivsim::UnitConfig &u) {
        u.rateBytesPerSec = 100000;
        u.burstDatagrams = 2;
    });
    // 2000 units are 1,024,000 bytes, about ten seconds at this rate, so the cancel meets a
    // running stream.
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 2000, 512)));
    ASSERT_TRUE(NextCmd(StrmPktCmd_Data));
    ASSERT_TRUE(host.SendToUnit(Unit(), Bare(kiv::StrmPktCmd_Cancel)));
    // Data sent before the unit heard the cancel may still come first and is skipped here; the
    // silence is required from the cancel's answer on.
    std::optional<Datagram> c = NextCmd(kiv::StrmPktCmd_Cancel);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Rec().wResult, 0);
    EXPECT_EQ(c->bytes.size(), 36u);
    EXPECT_FALSE(host.Recv(300)) << "no data and no read result after the cancel answer";
    EXPECT_EQ(Status(), 1);
}

TEST_F(SimTest, SummaryMapIsTheConfiguredEntriesAndTerminator)
{
    Start(1, [](kivsim::UnitConfig &u) {
        u.summaryResult = 5;
        u.summaryTerminatorType = 0x77;
    });
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kiv::StrmPktAccess_SummaryMap, 0, 0, 512)));
    std::optional<Datagram> m = NextCmd(kiv::StrmPktCmd_SummaryMap);
    ASSERT_TRUE(m);
    // The bytes 63, 0 are the datagram's length in little-endian order: 36 for the record and 27
    // for three entries of 9 bytes.
    std::vector<uint8_t> want = {2, 63, 0, 0, 6, 0, 0, 4};
    // Zeros fill the record up to offset 34, where the two bytes of wResult complete its 36.
    want.resize(34, 0);
    want.push_back(5); // wResult
    want.push_back(0);
    // An entry is a count of eight little-endian bytes followed by a type byte: 100 of type 1, 50
    // of type 2, then the terminator with count 0 and the configured type 0x77.
    const uint8_t entries[27] = {100, 0, 0, 0, 0, 0, 0, 0, 1, 50, 0, 0, 0,   0,
                                 0,   0, 0, 2, 0, 0, 0, 0, 0, 0,  0, 0, 0x77};
    want.insert(want.end(), entries, entries + 27);
    EXPECT_EQ(m->bytes, want);
}

TEST_F(SimTest, SummaryMapOf173EntriesFillsTheDatagramWithoutTerminator)
{
    Start(1, [](kivsim::UnitConfig &u) {
        u.summary.clear();
        // Entry number i also has count i, so a count read back tells which entry it belongs to.
        // There are more entries than the 173 that fit.
        for (int i = 1; i <= 200; ++i) {
            u.summary.push_back({static_cast<uint8_t>(i), i});
        }
    });
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kiv::StrmPktAccess_SummaryMap, 0, 0, 512)));
    std::optional<Datagram> m = NextCmd(kiv::StrmPktCmd_SummaryMap);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes.size(), 36u + 173 * 9);
    // The 173rd entry starts at 36 + 172 * 9 = 1584. Its count of 173 shows that the last place
    // holds a real entry, where a terminator would have count 0.
    EXPECT_EQ(kiv::LoadLe64(m->bytes.data() + 36 + 172 * 9), 173u);
}

TEST_F(SimTest, RequestLogKeepsEveryFieldInArrivalOrder)
{
    Start(2);
    ASSERT_TRUE(host.SendToUnit(Unit(0), Access(kRead, 77, 3, 512, {}, 0x0081)));
    ASSERT_TRUE(host.SendToUnit(
        Unit(0), Access(kiv::StrmPktAccess_Write, 9, 1, 512, std::vector<uint8_t>(512))));
    ASSERT_TRUE(host.SendToUnit(Unit(1), Bare(kiv::StrmPktCmd_Status)));
    ASSERT_TRUE(host.SendToUnit(Unit(0), Bare(kiv::StrmPktCmd_Cancel)));
    // The datagrams are handled in the simulator's own time, so the logs are read only after the
    // expected number of requests has arrived: three for unit 0 and one for unit 1.
    ASSERT_TRUE(sim->WaitForRequests(0, 3, 2000));
    ASSERT_TRUE(sim->WaitForRequests(1, 1, 2000));
    const auto log = sim->Requests(0);
    // The status request went to unit 1 and must not show up in this log, as the units log
    // separately.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].bCmd, 2);
    EXPECT_EQ(log[0].bAccess, kRead);
    EXPECT_EQ(log[0].wFlags, 0x0081);
    EXPECT_EQ(log[0].qLba, 77);
    EXPECT_EQ(log[0].qCount, 3);
    EXPECT_EQ(log[0].wUnitSize, 512);
    EXPECT_EQ(log[0].length, 36);
    EXPECT_EQ(log[0].from.port, host.Port());
    // The write carries one unit behind its record: 36 + 512 = 548 bytes.
    EXPECT_EQ(log[1].length, 548);
    EXPECT_EQ(log[1].bAccess, kiv::StrmPktAccess_Write);
    EXPECT_EQ(log[2].bCmd, kiv::StrmPktCmd_Cancel);
    EXPECT_LT(log[0].seq, log[1].seq);
    EXPECT_LT(log[1].seq, log[2].seq);
    EXPECT_EQ(sim->Requests(1)[0].bCmd, kiv::StrmPktCmd_Status);
    sim->ClearRequests(0);
    EXPECT_TRUE(sim->Requests(0).empty());
}

TEST_F(SimTest, SilentUnitHearsAndLogsButNeverAnswers)
{
    Start(1, [](kivsim::UnitConfig &u) { u.silent = true; });
    ASSERT_TRUE(host.SendToUnit(Unit(), Discover()));
    ASSERT_TRUE(host.SendToUnit(Unit(), Access(kRead, 0, 10, 512)));
    // Both requests must have been heard first, or the silence checked next could just mean that
    // they had not arrived yet.
    ASSERT_TRUE(sim->WaitForRequests(0, 2, 2000));
    EXPECT_FALSE(host.Recv(300));
    // Answers are switched on again so that the status can be asked; a read left in hand from the
    // silent time would show as 2.
    sim->SetSilent(0, false);
    EXPECT_EQ(Status(), 1) << "a silent unit took no request in hand";
}

} // namespace
} // namespace kivsimtest
