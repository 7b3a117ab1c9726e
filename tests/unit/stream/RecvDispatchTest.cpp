// SPDX-License-Identifier: Apache-2.0
// The receive thread's handling of one datagram: filter, dispatch, the unit
// line, the registry, firmware-service unscrambling and the throughput line.
// Driven directly on a stream object of the test's own; no network.
#include "EngineTestPeer.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/TraceCapture.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace
{

using enginetest::Announcement;
using enginetest::InfoRecord;
using enginetest::Loopback;

// Most datagrams here come from this port; a sender at 52294 stands for one that has to be dropped
// although its address and contents are right.
constexpr uint16_t kUnitPort = 52293;

// The handler runs on the test's own thread, so its effects on the registry, the trace and the
// counters can be checked as soon as Feed returns. The capture is a later member than the stream,
// so it begins after the stream is constructed and ends before the stream is destroyed.
class RecvDispatchTest : public ::testing::Test
{
  protected:
    // Hands `bytes` to the handler the way the receive loop does: in a
    // cleared buffer of the full receive size.
    void Feed(const std::vector<uint8_t> &bytes, const plat::SockAddrIn &from)
    {
        uint8_t abBuf[kiv::kRecvBufferSize] = {};
        // Bytes past the receive size are cut, and the handler is told the cut length, as a
        // receive into a buffer of that size would report it.
        const size_t n = std::min(bytes.size(), sizeof(abBuf));
        std::memcpy(abBuf, bytes.data(), n);
        KivDataStrmTestSeam::HandleDatagram(strm, abBuf, static_cast<int>(n), from);
    }
    void Announce(uint8_t unit, const std::vector<uint8_t> &info)
    {
        Feed(Announcement(info), Loopback(unit, kUnitPort));
    }
    // The buffer starts as 0x5A, so a lookup that writes nothing gives a record that differs from
    // the expected one. EXPECT is used because the ASSERT macros need a function that returns
    // void.
    std::vector<uint8_t> InfoAt(uint32_t i)
    {
        std::vector<uint8_t> out(kiv::kKivInfoSize, 0x5A);
        EXPECT_TRUE(strm.GetKivInfo(i, out.data()));
        return out;
    }
    // The unit goes straight into the registry, without the handler, and must be the first one
    // there, since index 0 is what gets selected. Clearing the trace afterwards lets a test
    // compare the whole text with what its own datagrams caused. A failed ASSERT leaves this
    // helper but not the test that called it.
    void SelectFirstUnit()
    {
        KivDataStrmTestSeam::InsertUnit(strm, Loopback(2, kUnitPort), InfoRecord("SEL").data());
        ASSERT_TRUE(strm.ConnectToKIV(0));
        trace.Clear();
    }

    CKivDataStrm strm;
    kivtest::TraceCapture trace;
};

TEST_F(RecvDispatchTest, SameAddressTwiceKeepsOneEntryWithTheNewestRecord)
{
    Announce(2, InfoRecord("FIRST", 1));
    Announce(2, InfoRecord("SECOND", 2));
    EXPECT_EQ(strm.GetNumberOfKIVs(), 1);
    // The second record differs in both name and number, so the first one left in place would
    // show.
    EXPECT_EQ(InfoAt(0), InfoRecord("SECOND", 2));
}

TEST_F(RecvDispatchTest, UnitsKeepTheOrderOfTheirFirstAnnouncement)
{
    Announce(3, InfoRecord("B"));
    Announce(2, InfoRecord("A"));
    Announce(4, InfoRecord("C"));
    Announce(2, InfoRecord("A2"));
    ASSERT_EQ(strm.GetNumberOfKIVs(), 3);
    EXPECT_EQ(InfoAt(0), InfoRecord("B"));
    EXPECT_EQ(InfoAt(1), InfoRecord("A2"));
    EXPECT_EQ(InfoAt(2), InfoRecord("C"));
    plat::SockAddrIn addr{};
    ASSERT_TRUE(KivDataStrmTestSeam::Units(strm).GetAddr(1, &addr));
    EXPECT_EQ(addr.sin_addr, Loopback(2, kUnitPort).sin_addr);
}

TEST_F(RecvDispatchTest, AnnouncementLengthDecidesWhatIsStored)
{
    struct Case {
        const char *name;
        size_t length; // of the datagram
    };
    // The header takes 7 bytes and the record 654, which makes 661 the complete datagram. The
    // lengths lie far below it, one byte below it, on it and far above it.
    const Case cases[] = {
        {"header and 93 record bytes", 100},
        {"one byte short", 660},
        {"complete", 661},
        {"long, cut at 654 record bytes", 1600},
    };
    uint8_t unit = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> info = InfoRecord("LEN");
        std::vector<uint8_t> d = Announcement(info);
        d.resize(c.length, 0xEE); // a long datagram carries junk behind the record
        Feed(d, Loopback(unit, kUnitPort));

        std::vector<uint8_t> expected = info;
        // At length 100 this keeps 93 bytes and expects zeros for the other 561; at 660 just the
        // last byte is zero. At 1600 the datagram has 1593 bytes behind its header, but the
        // record's 654 are the limit, so none of the 0xEE bytes may appear.
        const size_t kept = std::min<size_t>(info.size(), c.length - kiv::kPktHdrSize);
        std::fill(expected.begin() + static_cast<long>(kept), expected.end(), 0);
        EXPECT_EQ(InfoAt(static_cast<uint32_t>(unit - 2)), expected);
        ++unit;
    }
}

TEST_F(RecvDispatchTest, OnlyTheByteAtOffsetFourSelectsTheType)
{
    std::vector<uint8_t> d = Announcement(InfoRecord("T"));
    // The type field is little-endian, so the bytes 02 01 read as 0x0102. A comparison of the
    // whole field would miss the announcement; the low byte alone is still 2.
    d[5] = 1; // wType 0x0102
    Feed(d, Loopback(2, kUnitPort));
    EXPECT_EQ(strm.GetNumberOfKIVs(), 1);
}

TEST_F(RecvDispatchTest, UnitLineShowsEveryField)
{
    namespace ki = kiv::kivinfo;
    std::vector<uint8_t> info(kiv::kKivInfoSize, 0);
    std::memcpy(info.data() + ki::szKivStr1, "KIV-1", 5);
    std::memcpy(info.data() + ki::szKivStr2, "Store", 5);
    std::memcpy(info.data() + ki::szSourceStr1, "SrcA", 4);
    // The 11 bytes are "SrcB", a zero byte and "hidden". A text ends at its first zero, so the
    // line has to stop at "SrcB".
    std::memcpy(info.data() + ki::szSourceStr2, "SrcB\0hidden", 11);
    // These three are the largest or high values of their fields: read as signed numbers, 65535,
    // 200 and 255 would print as negative ones.
    kiv::StoreLe16(info.data() + ki::wM1, 65535);
    info[ki::bM2] = 200;
    info[ki::bM3] = 255;
    kiv::StoreLe16(info.data() + ki::wKivVersion, 0x1A2);
    kiv::StoreLe32(info.data() + ki::dwZek, 0xDEADBEEF);
    kiv::StoreLe32(info.data() + ki::dwKivTerminal, 0x12);
    plat::SockAddrIn from = Loopback(0, kUnitPort);
    from.sin_addr = plat::HostToNet32(0xC0A80114); // 192.168.1.20
    Feed(Announcement(info), from);
    EXPECT_EQ(trace.Text(), "\nCKivDataStrm: KIV v1A2 335653056: KIV-1 Store (M65535/200/255)\n"
                            "   ZEK:DEADBEEF  KIVTerminal:12\n   Source: SrcA SrcB\n");
}

TEST_F(RecvDispatchTest, UnterminatedTextsEndWithTheirSpace)
{
    namespace ki = kiv::kivinfo;
    // No text here has a terminating zero, so the size of its space is the one thing that can end
    // it.
    std::vector<uint8_t> info(kiv::kKivInfoSize, 0);
    std::memset(info.data() + ki::szKivStr1, 'a', ki::szKivStr1Size);
    std::memset(info.data() + ki::szKivStr2, 'b', ki::szKivStr2Size);
    std::memset(info.data() + ki::szSourceStr1, 'c', ki::szSourceStr1Size);
    std::memset(info.data() + ki::szSourceStr2, 'd', ki::szSourceStr2Size);
    kiv::StoreLe16(info.data() + ki::wM1, 0x4545); // printable bytes behind the last text
    Feed(Announcement(info), Loopback(2, kUnitPort));
    // The spaces are 17, 33, 41 and 541 bytes long. Reading on past one of the first three would
    // pull in letters of the next text; past the fourth it would add "EE", the two bytes 0x45 of
    // wM1, which the M figure shows as 17733.
    const std::string expected = "\nCKivDataStrm: KIV v0 33554559: " + std::string(17, 'a') + " " +
                                 std::string(33, 'b') + " (M17733/0/0)\n   ZEK:0  KIVTerminal:0\n" +
                                 "   Source: " + std::string(41, 'c') + " " +
                                 std::string(541, 'd') + "\n";
    EXPECT_EQ(trace.Text(), expected);
}

// A unit's texts cannot add lines to the trace or reach a terminal: every
// control byte shows as \xNN, in whichever text it comes, while printable
// bytes (a backslash, bytes from 0x80 up) stay as they came.
TEST_F(RecvDispatchTest, UnitLineEscapesControlBytesOfEveryText)
{
    namespace ki = kiv::kivinfo;
    const std::string fakeUnit = "\nCKivDataStrm: KIV v100 50331775: FAKE unit (M1/0/0)\n"
                                 "   ZEK:5A10  KIVTerminal:1\n   Source: kivsim pattern image\n";
    const std::string fakeUnitShown = "\\x0ACKivDataStrm: KIV v100 50331775: FAKE unit (M1/0/0)"
                                      "\\x0A   ZEK:5A10  KIVTerminal:1\\x0A   Source: kivsim "
                                      "pattern image\\x0A";
    struct Case {
        const char *name;
        std::string text;
        std::string shown;
    };
    // Bytes 0x80, 0x9B, 0x9C and 0x9D are expected escaped even inside a UTF-8 sequence: C4 80
    // shows as C4 followed by \x80, while C4 A0 stays whole. Some literals are split because a hex
    // escape takes in every hex digit after it: in one piece, "\x9B" and "2J" would read as the
    // escape 0x9B2.
    const Case cases[] = {
        {"printable", "A b\\c ~!", "A b\\c ~!"},
        {"high bytes", "\xC4\xA0\xE9\xFF", "\xC4\xA0\xE9\xFF"},
        {"C1 controls as 8-bit bytes",
         "\x9B"
         "2J\x9D"
         "0;t\x9C\x80",
         "\\x9B2J\\x9D0;t\\x9C\\x80"},
        {"C1 controls in UTF-8",
         "\xC2\x9B"
         "31m\xC4\x80",
         "\xC2\\x9B31m\xC4\\x80"},
        {"newline and a fake unit line", "x" + fakeUnit, "x" + fakeUnitShown},
        {"fake completion line", "\nOperation is completed. Error: 4\n",
         "\\x0AOperation is completed. Error: 4\\x0A"},
        {"kivctl's marker byte",
         "a\x1E"
         "b\x1E",
         "a\\x1Eb\\x1E"},
        {"escape sequences", "\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"delete and carriage return", "\x7F\r\t", "\\x7F\\x0D\\x09"},
        {"control bytes end to end", "\x01\x1F", "\\x01\\x1F"},
    };
    struct Field {
        int offset;
        int size;
    };
    const Field fields[] = {{ki::szKivStr1, ki::szKivStr1Size},
                            {ki::szKivStr2, ki::szKivStr2Size},
                            {ki::szSourceStr1, ki::szSourceStr1Size},
                            {ki::szSourceStr2, ki::szSourceStr2Size}};
    for (const Case &c : cases) {
        // Each text field takes its turn with the case's bytes while the other three hold short
        // plain texts, so an escape missing in one field, or spilling into another, shows up in
        // the comparison.
        for (int f = 0; f < 4; ++f) {
            // A case runs just in the fields it fits. The fake completion line has 34 bytes: too
            // long for the spaces of 17 and 33, but not for those of 41 and 541.
            if (c.text.size() > static_cast<size_t>(fields[f].size))
                continue;
            SCOPED_TRACE(std::string(c.name) + ", text " + std::to_string(f + 1));
            std::vector<uint8_t> info(kiv::kKivInfoSize, 0);
            std::string texts[4] = {"T1", "T2", "S1", "S2"};
            for (int g = 0; g < 4; ++g) {
                const std::string &t = g == f ? c.text : texts[g];
                std::memcpy(info.data() + fields[g].offset, t.data(), t.size());
            }
            texts[f] = c.shown;
            kiv::StoreLe16(info.data() + ki::wKivVersion, 0x100);
            trace.Clear();
            // The sender is the same each time, so this also relies on the unit line being traced
            // again for an address already listed.
            Feed(Announcement(info), Loopback(2, kUnitPort));
            EXPECT_EQ(trace.Text(), "\nCKivDataStrm: KIV v100 33554559: " + texts[0] + " " +
                                        texts[1] + " (M0/0/0)\n   ZEK:0  KIVTerminal:0\n" +
                                        "   Source: " + texts[2] + " " + texts[3] + "\n");
        }
    }
}

// A text that fills its space with control bytes: the line holds all of
// them escaped, and nothing of the bytes behind the space.
TEST_F(RecvDispatchTest, TextOfControlBytesToTheEndOfItsSpace)
{
    namespace ki = kiv::kivinfo;
    std::vector<uint8_t> info(kiv::kKivInfoSize, 0);
    std::memset(info.data() + ki::szSourceStr2, '\n', ki::szSourceStr2Size);
    // The two bytes behind the text are newlines as well, so reading past its end would add
    // further \x0A groups. The M figure shows them as 0x0A0A, or 2570.
    kiv::StoreLe16(info.data() + ki::wM1, 0x0A0A);
    Feed(Announcement(info), Loopback(2, kUnitPort));
    // Each byte grows to four characters, so the 541 bytes of the space become 2164 in the line.
    std::string shown;
    for (int i = 0; i < ki::szSourceStr2Size; ++i)
        shown += "\\x0A";
    // The empty texts leave their separators behind: three spaces before the M figures and two
    // after "Source:".
    EXPECT_EQ(trace.Text(), "\nCKivDataStrm: KIV v0 33554559:   (M2570/0/0)\n"
                            "   ZEK:0  KIVTerminal:0\n   Source:  " +
                                shown + "\n");
}

// The registry holds at most kMaxUnits units that announced themselves
// unasked. Past that, announcements from new addresses that answer no
// discovery of ours are neither listed nor traced as units (the full registry is
// traced once), while the units already listed still take new records.
TEST_F(RecvDispatchTest, RegistryTakesNoNewAddressOnceFull)
{
    constexpr uint32_t kMax = CKivArray::kMaxUnits;
    auto from = [](uint32_t i) {
        plat::SockAddrIn a = Loopback(0, kUnitPort);
        a.sin_addr = plat::HostToNet32(0x0A000000u + i); // 10.0.0.0 and up
        return a;
    };
    for (uint32_t i = 0; i < kMax; ++i)
        Feed(Announcement(InfoRecord("U", i)), from(i));
    ASSERT_EQ(strm.GetNumberOfKIVs(), static_cast<int32_t>(kMax));
    EXPECT_EQ(trace.Count("\nCKivDataStrm: KIV v"), static_cast<int>(kMax));
    trace.Clear();

    // A hundred further senders have to leave the count as it is and bring a single line between
    // them.
    for (uint32_t i = kMax; i < kMax + 100; ++i)
        Feed(Announcement(InfoRecord("NEW", i)), from(i));
    EXPECT_EQ(strm.GetNumberOfKIVs(), static_cast<int32_t>(kMax));
    EXPECT_EQ(trace.Text(), "\nCKivDataStrm: unit registry full (4096 units); units at new "
                            "addresses are listed only when they answer a discovery\n");

    trace.Clear();
    // The first, a middle and the last index are announced again. Their numbers start at 0x10000,
    // above those used while filling, so a record left from the first round would not match.
    for (uint32_t i : {0u, kMax / 2, kMax - 1}) {
        SCOPED_TRACE(i);
        Feed(Announcement(InfoRecord("AGAIN", 0x10000 + i)), from(i));
        EXPECT_EQ(InfoAt(i), InfoRecord("AGAIN", 0x10000 + i));
        plat::SockAddrIn a{};
        ASSERT_TRUE(KivDataStrmTestSeam::Units(strm).GetAddr(i, &a));
        EXPECT_EQ(a.sin_addr, from(i).sin_addr);
    }
    EXPECT_EQ(trace.Count("\nCKivDataStrm: KIV v"), 3);
    EXPECT_EQ(trace.Count("registry full"), 0);
    EXPECT_EQ(strm.GetNumberOfKIVs(), static_cast<int32_t>(kMax));
    std::vector<uint8_t> abInfo(kiv::kKivInfoSize);
    // Valid indexes end at 4095, so the count itself is already out of range.
    EXPECT_FALSE(strm.GetKivInfo(kMax, abInfo.data()));
}

TEST_F(RecvDispatchTest, IndexOutOfRangeLeavesBufferAndSelectionUntouched)
{
    Announce(2, InfoRecord("A"));
    Announce(3, InfoRecord("B"));
    ASSERT_TRUE(strm.ConnectToKIV(1));
    const plat::SockAddrIn selected = KivDataStrmTestSeam::UnitAddr(strm).Load();
    EXPECT_EQ(selected.sin_addr, Loopback(3, kUnitPort).sin_addr);
    EXPECT_EQ(selected.sin_port, Loopback(3, kUnitPort).sin_port);

    // With two units listed, 2 is the first index out of range. 0xFFFFFFFF is -1 as a signed
    // 32-bit number, which would pass a signed check for being below the count.
    for (uint32_t index : {2u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        std::vector<uint8_t> buf(kiv::kKivInfoSize, 0x5A);
        EXPECT_FALSE(strm.GetKivInfo(index, buf.data()));
        // The fill value has to survive in every byte, which also rules out a record that is
        // cleared before the index is checked.
        EXPECT_EQ(buf, std::vector<uint8_t>(kiv::kKivInfoSize, 0x5A));
        EXPECT_FALSE(strm.ConnectToKIV(index));
        EXPECT_EQ(KivDataStrmTestSeam::UnitAddr(strm).Load().sin_addr, selected.sin_addr);
    }
}

// Datagrams the filter or the selection drops: nothing but the accounting.
TEST_F(RecvDispatchTest, DroppedDatagramsAreOnlyAccountedFor)
{
    SelectFirstUnit(); // 127.0.0.2 is the selected unit
    struct Case {
        const char *name;
        uint8_t unit;
        uint16_t port;
        uint8_t signature;
        uint8_t type;
    };
    // Each case departs from an acceptable datagram in one respect: the port, the signature, the
    // type or the sender. Whatever is accepted wrongly therefore points at one condition.
    const Case cases[] = {
        {"announcement from port 52294", 3, 52294, 2, kiv::PktType_UnitInfo},
        {"announcement with signature 3", 3, kUnitPort, 3, kiv::PktType_UnitInfo},
        {"type 11", 2, kUnitPort, 2, kiv::PktType_Type11},
        {"type 7", 2, kUnitPort, 2, 7},
        {"type 3 from a unit", 2, kUnitPort, 2, kiv::PktType_ServiceReq},
        {"stream driver from another unit", 3, kUnitPort, 2, kiv::PktType_StrmDrv},
        {"firmware service from another unit", 3, kUnitPort, 2, kiv::PktType_FwService},
        {"stream driver from the selected unit's address, wrong port", 2, 52294, 2,
         kiv::PktType_StrmDrv},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d = Announcement(InfoRecord("DROP"));
        d[0] = c.signature;
        d[4] = c.type;
        // A status answer's fields, so that a handler reached would act.
        d[kiv::kPktHdrSize] = kiv::StrmPktCmd_Status;
        // A handled stream driver datagram moves this deadline, so -1 afterwards shows that its
        // handler was not reached. The counters start from zero so that each case can be checked
        // for exactly one datagram.
        KivDataStrmTestSeam::ResendDeadlineMs(strm).store(-1);
        KivDataStrmTestSeam::RecvStats(strm).nCount = 0;
        KivDataStrmTestSeam::RecvStats(strm).nBytes = 0;
        Feed(d, Loopback(c.unit, c.port));
        EXPECT_EQ(trace.Text(), "");
        EXPECT_EQ(strm.GetNumberOfKIVs(), 1);
        EXPECT_EQ(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), -1);
        EXPECT_EQ(KivDataStrmTestSeam::FwService(strm).Key, 0u);
        // A dropped datagram still counts with its full length, header included.
        EXPECT_EQ(KivDataStrmTestSeam::RecvStats(strm).nCount, 1);
        EXPECT_EQ(KivDataStrmTestSeam::RecvStats(strm).nBytes, static_cast<int32_t>(d.size()));
    }
}

// No unit is selected here, while the port, the signature and the type are those of an acceptable
// datagram. The missing selection is what has to stop it.
TEST_F(RecvDispatchTest, NoStreamDriverDatagramPassesBeforeAUnitIsSelected)
{
    std::vector<uint8_t> d(kiv::kStrmDataOffset, 0);
    d[0] = 2;
    d[4] = kiv::PktType_StrmDrv;
    d[kiv::kPktHdrSize] = kiv::StrmPktCmd_Status;
    plat::SockAddrIn from = Loopback(2, kUnitPort);
    from.sin_addr = 0; // even a sender that claims address 0
    Feed(d, from);
    // The deadline is not set beforehand; -1 is the value it has in a new stream.
    EXPECT_EQ(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), -1);
}

TEST_F(RecvDispatchTest, StreamDriverDatagramOfTheSelectedUnitReachesItsHandler)
{
    // This is the counterpart to the dropped datagrams: with the sender, the port, the signature
    // and the type all right, the deadline does move, so its staying at -1 there means something.
    SelectFirstUnit();
    std::vector<uint8_t> d(kiv::kStrmDataOffset, 0);
    d[0] = 2;
    d[4] = kiv::PktType_StrmDrv;
    d[kiv::kPktHdrSize] = 9; // a command without handling still moves the deadline
    KivDataStrmTestSeam::ResendDeadlineMs(strm).store(-1);
    Feed(d, Loopback(2, kUnitPort));
    EXPECT_NE(KivDataStrmTestSeam::ResendDeadlineMs(strm).load(), -1);
}

// The wire form is built here byte by byte, not with the library's own
// scrambler, so that both cannot agree on a wrong XOR.
TEST_F(RecvDispatchTest, FirmwareServiceIsUnscrambledAndTraced)
{
    SelectFirstUnit();
    const uint32_t key = 0xA5A5F00Fu;
    std::vector<uint8_t> d(kiv::kPktHdrSize + kiv::kFwServicePktSize, 0);
    d[0] = 2;
    // The length field at offset 1 is little-endian and counts the header too.
    kiv::StoreLe16(d.data() + 1, static_cast<uint16_t>(d.size()));
    d[4] = kiv::PktType_FwService;
    uint8_t *p = d.data() + kiv::kPktHdrSize;
    kiv::StoreLe32(p + 0, key);
    // The command is a single signed byte. Like the key in front of it, it lies outside the
    // scrambled range and goes out as it is.
    p[4] = 0xFF;                                   // Cmd -1
    kiv::StoreLe64(p + 5, 0ull);                   // Param1
    kiv::StoreLe64(p + 13, 0x123456789ABCDEF0ull); // Param2
    kiv::StoreLe64(p + 21, 0xFFFFFFFFFFFFFFFFull); // Result1
    kiv::StoreLe64(p + 29, 1ull);                  // data[0..7]
    p[29 + 255] = 0x77;                            // last data byte
    // The range is 70 words of four bytes, offsets 5 to 284: three 8-byte numbers and 256 data
    // bytes. The last word, at 281, takes in the final data byte at 284. Param1 is zero and so
    // goes out as the key's own bytes, 0F F0 A5 A5, twice.
    for (int off = 5; off <= 281; off += 4) {
        kiv::StoreLe32(p + off, kiv::LoadLe32(p + off) ^ key);
    }
    Feed(d, Loopback(2, kUnitPort));

    // The parameters print in hexadecimal without leading zeros, while the first eight data bytes
    // print as one little-endian number padded to 16 digits.
    EXPECT_EQ(trace.Text(), "\nCKivDataStrm: FwServicePkt: Cmd=-1, Key=A5A5F00F, Param1=0, "
                            "Param2=123456789ABCDEF0, Result1=FFFFFFFFFFFFFFFF, "
                            "data[0000000000000001]\n");
    EXPECT_EQ(KivDataStrmTestSeam::FwService(strm).Key, key);
    EXPECT_EQ(KivDataStrmTestSeam::FwService(strm).Cmd, -1);
    // The last data byte is checked by itself because the traced line shows just the first eight.
    EXPECT_EQ(KivDataStrmTestSeam::FwService(strm).data[255], 0x77);
}

// Reads the figure of the one throughput line in `text`; -1 when none.
int ThroughputFigure(const std::string &text)
{
    int figure = -1;
    // The leading space in the format matches any run of white space or none. The result counts
    // converted numbers, so a text without a figure, or an empty one, gives -1.
    if (std::sscanf(text.c_str(), " %d Bytes/Ms;  ", &figure) != 1) {
        return -1;
    }
    return figure;
}

TEST_F(RecvDispatchTest, ThroughputLineComesEvery10000DatagramsWithTheWindowsFigure)
{
    // 9999 datagrams of 1000 bytes already in a window that began 2 s ago.
    const int64_t start = GetTimeMs() - 2000;
    // One more datagram makes the 10000th and brings the window to 10000000 bytes; over about 2000
    // ms the figure is near 5000.
    KivDataStrmTestSeam::RecvStats(strm) = {9999, 9999000, start};
    // The clock is read on both sides of the call, so the time the call itself used lies between
    // them. A longer time gives a smaller figure: `after` therefore sets the lower bound and
    // `before` the upper one.
    const int64_t before = GetTimeMs();
    KivDataStrmTestSeam::AccountDatagram(strm, 1000);
    const int64_t after = GetTimeMs();
    const std::string line = trace.Text();
    ASSERT_EQ(trace.Count("Bytes/Ms;"), 1) << line;
    EXPECT_EQ(line.substr(line.size() - 3), ";  ");
    const int figure = ThroughputFigure(line);
    EXPECT_GE(figure, static_cast<int>(10000000 / (after - start)));
    EXPECT_LE(figure, static_cast<int>(10000000 / (before - start)));
    EXPECT_EQ(KivDataStrmTestSeam::RecvStats(strm).nBytes, 0);
    // The new window begins when the line is written, so its start may lie at most 1 ms before the
    // reading taken after the call.
    EXPECT_GE(KivDataStrmTestSeam::RecvStats(strm).nWindowStartMs, after - 1);

    // The next line covers only what came after it.
    trace.Clear();
    // Moving the start back by a second gives the new window a measurable length without a wait:
    // 10000 datagrams of 100 bytes are 1000000 bytes, a figure near 1000.
    KivDataStrmTestSeam::RecvStats(strm).nWindowStartMs = GetTimeMs() - 1000;
    for (int i = 0; i < 9999; ++i) {
        KivDataStrmTestSeam::AccountDatagram(strm, 100);
    }
    EXPECT_EQ(trace.Text(), "");
    const int64_t start2 = KivDataStrmTestSeam::RecvStats(strm).nWindowStartMs;
    const int64_t before2 = GetTimeMs();
    KivDataStrmTestSeam::AccountDatagram(strm, 100);
    const int64_t after2 = GetTimeMs();
    const int figure2 = ThroughputFigure(trace.Text());
    EXPECT_GE(figure2, static_cast<int>(1000000 / (after2 - start2)));
    EXPECT_LE(figure2, static_cast<int>(1000000 / (before2 - start2)));
    // The count runs on across windows, unlike the bytes, and the line comes at its multiples of
    // 10000.
    EXPECT_EQ(KivDataStrmTestSeam::RecvStats(strm).nCount, 20000);
}

TEST_F(RecvDispatchTest, ThroughputLineIsSkippedWhenLessThanAMillisecondPassed)
{
    // A window start ahead of the clock: no time has passed by it.
    KivDataStrmTestSeam::RecvStats(strm) = {9999, 5000, GetTimeMs() + 100000};
    // This is the 10000th datagram, which would bring the line, but the elapsed time comes out
    // near -100000 ms, and no figure can be had from zero or negative time.
    KivDataStrmTestSeam::AccountDatagram(strm, 1000);
    EXPECT_EQ(trace.Text(), "");
    EXPECT_EQ(KivDataStrmTestSeam::RecvStats(strm).nBytes, 6000); // the window goes on
    EXPECT_EQ(KivDataStrmTestSeam::RecvStats(strm).nCount, 10000);
}

// The clock stepped back: the window goes on while no time seems to pass,
// and its bytes pass 2^31. Once the clock is past the window's start again,
// the figure is that of all its bytes, not a wrapped sum.
TEST_F(RecvDispatchTest, ThroughputOfAWindowPastTwoGibibytes)
{
    KivDataStrmTestSeam::RecvStats(strm) = {9999, 2147483000, GetTimeMs() + 3600000};
    KivDataStrmTestSeam::AccountDatagram(strm, 1000);
    EXPECT_EQ(trace.Text(), "");
    // The sum is past 2147483647, the largest signed 32-bit number; kept in 32 bits it would have
    // wrapped to -2147483296.
    EXPECT_EQ(KivDataStrmTestSeam::RecvStats(strm).nBytes, int64_t{2147484000});

    // Setting the count makes the next datagram the 20000th, the next one that can bring a line,
    // without feeding the 9999 between.
    KivDataStrmTestSeam::RecvStats(strm).nCount = 19999;
    const int64_t start = GetTimeMs() - 1000;
    KivDataStrmTestSeam::RecvStats(strm).nWindowStartMs = start;
    const int64_t before = GetTimeMs();
    KivDataStrmTestSeam::AccountDatagram(strm, 1000);
    const int64_t after = GetTimeMs();
    const int figure = ThroughputFigure(trace.Text());
    // 2147485000 bytes over about 1000 ms give a figure near 2147485, which fits an int again
    // although the byte sum does not.
    EXPECT_GE(figure, static_cast<int>(int64_t{2147485000} / (after - start))) << trace.Text();
    EXPECT_LE(figure, static_cast<int>(int64_t{2147485000} / (before - start))) << trace.Text();
}

// Every reader of the registry waits while the guard is held, as the
// insertion does: none reads sequences that are being moved.
TEST_F(RecvDispatchTest, RegistryAccessWaitsForTheGuard)
{
    Announce(2, InfoRecord("A"));
    uint8_t abInfo[kiv::kKivInfoSize];
    const std::vector<uint8_t> info = InfoRecord("B");
    struct Case {
        const char *name;
        std::function<void()> call;
    };
    // The cases share one stream: unit A, announced above, is what index 0 refers to, and the
    // insertion adds the second unit that the final count expects.
    const Case cases[] = {
        {"GetNumberOfKIVs", [&] { strm.GetNumberOfKIVs(); }},
        {"GetKivInfo", [&] { strm.GetKivInfo(0, abInfo); }},
        {"ConnectToKIV", [&] { strm.ConnectToKIV(0); }},
        {"insertion",
         [&] { KivDataStrmTestSeam::InsertUnit(strm, Loopback(3, kUnitPort), info.data()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The test itself holds the guard by storing 1, as though another thread were in the
        // middle of moving the registry.
        KivDataStrmTestSeam::UnitsBusy(strm).store(1);
        std::atomic<bool> done{false};
        std::thread t([&] {
            c.call();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // EXPECT rather than ASSERT: the guard must still be released and the thread joined after
        // a failure, since destroying a thread that can still be joined ends the process.
        EXPECT_FALSE(done.load());
        KivDataStrmTestSeam::UnitsBusy(strm).store(0);
        t.join();
        EXPECT_TRUE(done.load());
        // The call took the guard once it was free and has to hand it back, or the next access
        // would wait for good.
        EXPECT_EQ(KivDataStrmTestSeam::UnitsBusy(strm).load(), 0);
    }
    EXPECT_EQ(strm.GetNumberOfKIVs(), 2);
}

// Many units appended while a host thread reads: every record read belongs
// to its index.
TEST_F(RecvDispatchTest, ReadersSeeWholeRecordsWhileUnitsAreAppended)
{
    constexpr int kUnits = 3000;
    std::thread writer([&] {
        for (int i = 0; i < kUnits; ++i) {
            plat::SockAddrIn a = Loopback(0, kUnitPort);
            a.sin_addr = plat::HostToNet32(0x7F000000u + 2 + static_cast<uint32_t>(i));
            // Every byte of a record holds the low byte of its index, so a torn or misplaced
            // record can be recognised: index 299 is filled with 43.
            std::vector<uint8_t> info(kiv::kKivInfoSize, static_cast<uint8_t>(i));
            KivDataStrmTestSeam::InsertUnit(strm, a, info.data());
        }
    });
    int bad = 0;
    uint8_t abInfo[kiv::kKivInfoSize];
    while (strm.GetNumberOfKIVs() < kUnits) {
        // The newest entry is the one read, as close as possible to the insertion in progress. The
        // count does not shrink, so index n - 1 stays valid while the writer goes on.
        const int32_t n = strm.GetNumberOfKIVs();
        if (n > 0 && strm.GetKivInfo(static_cast<uint32_t>(n - 1), abInfo)) {
            for (uint8_t b : abInfo) {
                // Wrong bytes are counted and judged after the join, so a mismatch cannot leave
                // the test while the writer still runs.
                bad += b != static_cast<uint8_t>(n - 1);
            }
        }
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
