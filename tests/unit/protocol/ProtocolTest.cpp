// SPDX-License-Identifier: Apache-2.0
// The wire records: golden bytes of what the library sends, and readers that
// stop at the length they are given and zero-fill what a datagram lacks.
#include "protocol/Protocol.h"

#include "KivAPI.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// A buffer whose bytes past `len` are junk: a reader that looks past the
// length it was given would see them.
Bytes Junked(const Bytes &datagram, size_t total = 2048)
{
    // Filled with a value other than zero, so that junk read by mistake differs from a zero-filled
    // field.
    Bytes buf(total, 0xEE);
    std::copy(datagram.begin(), datagram.end(), buf.begin());
    return buf;
}

TEST(Records, DiscoverServiceIsTheTwentyFourGoldenBytes)
{
    Bytes buf(64, 0xEE);
    ASSERT_EQ(kiv::BuildDiscoverService(buf.data()), 24);
    // The length 0x18 = 24 stands at offsets 1 and 2, low byte first, and the type 3 at offset 4.
    // The record starts at offset 7.
    Bytes expected = {0x02, 0x18, 0x00, 0x00, 0x03, 0x00, 0x00, 0x2A, 0x00};
    expected.resize(24, 0x00);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), expected);
    EXPECT_EQ(buf[24], 0xEE) << "wrote past the request";
}

TEST(Records, StatusAndCancelRequestsAreTheGoldenBytes)
{
    for (uint8_t cmd : {kiv::StrmPktCmd_Status, kiv::StrmPktCmd_Cancel}) {
        SCOPED_TRACE(int(cmd));
        Bytes buf(64, 0xEE);
        ASSERT_EQ(kiv::BuildBareRequest(buf.data(), cmd), 36);
        // The length 0x24 = 36 is the 7-byte header plus a 29-byte record, of which only the
        // command byte is set.
        Bytes expected = {0x02, 0x24, 0x00, 0x00, 0x06, 0x00, 0x00, cmd};
        expected.resize(36, 0x00);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 36), expected);
        EXPECT_EQ(buf[36], 0xEE);
    }
}

// The multi-byte fields have differing bytes, so a swapped byte order or a shifted field changes
// the datagram.
kiv::StrmDrvPkt SampleRequest()
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_AccessData;
    rec.bAccess = 1;
    rec.wFlags = 0x1234;
    rec.qLba = 0x0102030405060708;
    rec.qCount = 0x000000123456789A;
    rec.wParam = 0xBEEF;
    rec.bParam = 0x5A;
    rec.wUnitSize = 512;
    return rec;
}

TEST(Records, AccessRequestWithoutDataIsThirtySixBytesWhateverItsCount)
{
    Bytes buf(64, 0xEE);
    // The length follows from the data passed in, here none, and not from qCount, which still
    // states how many units are asked for.
    ASSERT_EQ(kiv::BuildStrmDrvDatagram(buf.data(), SampleRequest(), nullptr, 0), 36);
    const Bytes expected = {
        0x02, 0x24, 0x00, 0x00, 0x06, 0x00, 0x00,       // header, wLength 36
        0x02, 0x01, 0x34, 0x12,                         // bCmd, bAccess, wFlags
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // qLba
        0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, // qCount: all units asked for
        0xEF, 0xBE, 0x5A,                               // wParam, bParam
        0x00, 0x00,                                     // abUnitStatus
        0x00, 0x02,                                     // wUnitSize 512
        0x00, 0x00};                                    // wResult
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 36), expected);
    EXPECT_EQ(buf[36], 0xEE);
}

TEST(Records, AccessRequestCarriesWriteDataFromOffset36)
{
    struct Case {
        uint16_t unitSize;
        int64_t count;
        int expectedLen;
    };
    for (const Case c : {Case{512, 2, 1060}, Case{512, 1, 548}, Case{1, 1000, 1036}}) {
        SCOPED_TRACE(c.expectedLen);
        kiv::StrmDrvPkt rec = SampleRequest();
        rec.bAccess = StrmPktAccess_Write;
        rec.wUnitSize = c.unitSize;
        rec.qCount = c.count;
        const int dataLen = int(c.unitSize * c.count);
        Bytes data(dataLen);
        for (int i = 0; i < dataLen; ++i)
            data[i] = uint8_t(i * 7 + 1);
        Bytes buf(2048, 0xEE);
        ASSERT_EQ(kiv::BuildStrmDrvDatagram(buf.data(), rec, data.data(), dataLen), c.expectedLen);
        EXPECT_EQ(kiv::LoadLe16(&buf[1]), c.expectedLen);
        EXPECT_EQ(kiv::LoadLe64(&buf[19]), uint64_t(c.count));
        EXPECT_EQ(Bytes(buf.begin() + 36, buf.begin() + c.expectedLen), data);
        EXPECT_EQ(buf[c.expectedLen], 0xEE);
    }
}

TEST(Records, RepeatFlagIsBit7OfDatagramByte9)
{
    struct Case {
        uint16_t wFlags;
        uint8_t byte9;
        uint8_t byte10;
    };
    // wFlags occupies bytes 9 and 10, low byte first, so 0x0180 becomes 80 01. The other bits set
    // in the last two rows must pass through beside the repeat flag.
    for (const Case c :
         {Case{kiv::kFlagRepeat, 0x80, 0x00}, Case{0x0081, 0x81, 0x00}, Case{0x0180, 0x80, 0x01}}) {
        kiv::StrmDrvPkt rec = SampleRequest();
        rec.wFlags = c.wFlags;
        Bytes buf(64, 0);
        kiv::BuildStrmDrvDatagram(buf.data(), rec, nullptr, 0);
        EXPECT_EQ(buf[9], c.byte9) << std::hex << c.wFlags;
        EXPECT_EQ(buf[10], c.byte10) << std::hex << c.wFlags;
    }
}

TEST(Records, StrmDrvPktReadsBackWhatWasBuilt)
{
    kiv::StrmDrvPkt rec = SampleRequest();
    rec.bCmd = kiv::StrmPktCmd_Data;
    // SampleRequest leaves these fields zero. Filling them gives every field a value that the
    // comparison can miss.
    rec.abUnitStatus[0] = 5;
    rec.abUnitStatus[1] = 7;
    rec.wResult = 0x0A0B;
    Bytes buf(64, 0);
    const int len = kiv::BuildStrmDrvDatagram(buf.data(), rec, nullptr, 0);
    const kiv::StrmDrvPkt got = kiv::ReadStrmDrvPkt(buf.data(), len);
    EXPECT_EQ(std::memcmp(&got, &rec, sizeof rec), 0);
}

TEST(Records, ShortStrmDrvDatagramReadsMissingFieldsAsZero)
{
    Bytes full(36);
    kiv::BuildStrmDrvDatagram(full.data(), SampleRequest(), nullptr, 0);
    // Valid bytes: 5 (no record), 7 (header only), 19 (up to qLba), 36 (all).
    for (int len : {0, 5, 7, 19, 27, 36}) {
        SCOPED_TRACE(len);
        Bytes buf = Junked(Bytes(full.begin(), full.begin() + len));
        // The reader gets the true length while junk lies behind it. With length 19, record bytes
        // 0 to 11 come from the datagram and 12 to 28 must be zero.
        const kiv::StrmDrvPkt got = kiv::ReadStrmDrvPkt(buf.data(), len);
        const auto *raw = reinterpret_cast<const uint8_t *>(&got);
        for (int i = 0; i < kiv::kStrmDrvPktSize; ++i)
            EXPECT_EQ(raw[i], 7 + i < len ? full[7 + i] : 0) << "record byte " << i;
    }
}

// The one check a data datagram gets before its units go to the block queue:
// whatever it refuses would read past the receive buffer, write past a
// block, or divide by zero.
TEST(Records, StorableDataFitBehindTheRecordInAReceiveBuffer)
{
    struct Case {
        const char *name;
        int64_t count;
        uint16_t unitSize;
        bool storable;
    };
    const Case cases[] = {
        {"negative count", -2, 512, false},
        {"lowest count", INT64_MIN, 512, false},
        {"unit size 0", 2, 0, false},
        {"unit size 0, no units", 0, 0, false},
        {"three units of 522", 3, 522, false},
        {"1565 one-byte units", 1565, 1, false},
        {"one unit of 1565", 1, 1565, false},
        {"one unit of 65535", 1, 65535, false},
        {"count that overflows the product", int64_t(1) << 62, 512, false},
        {"highest count", INT64_MAX, 2, false},
        {"no units", 0, 512, true}, // nothing to store, but nothing wrong
        {"two units of 512", 2, 512, true},
        {"1564 one-byte units", 1564, 1, true},
        {"782 units of 2", 782, 2, true},
        {"one unit of 1564", 1, 1564, true},
        {"three units of 521", 3, 521, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_Data;
        rec.qCount = c.count;
        rec.wUnitSize = c.unitSize;
        EXPECT_EQ(kiv::IsStorableData(rec), c.storable);
    }
}

TEST(Records, TypeIsTheByteAtOffset4Alone)
{
    struct Case {
        Bytes datagram;
        int len;
        uint8_t type;
    };
    // Five bytes are enough to carry a type. The differing bytes at offset 5 must not influence
    // it, and a datagram of four bytes gives type 0.
    const Case cases[] = {
        {{0x02, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00}, 7, 2},
        {{0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00}, 7, 6},
        {{0x02, 0x00, 0x00, 0x00, 0x0B, 0xFF, 0x00}, 5, 11},
        {{0x02, 0x00, 0x00, 0x00, 0x06}, 4, 0}, // too short to carry a type
    };
    for (const Case &c : cases) {
        Bytes buf = Junked(c.datagram);
        EXPECT_EQ(kiv::PktTypeOf(buf.data(), c.len), c.type) << "len " << c.len;
    }
}

TEST(Records, HeaderFieldsAreLittleEndian)
{
    uint8_t buf[7];
    // 0x0295 is 661 and is stored as 95 02; the type 0x0109 is stored as 09 01 from offset 4.
    kiv::EncodePktHdr(buf, 0x0295, 0x0109);
    EXPECT_EQ(Bytes(buf, buf + 7), (Bytes{0x02, 0x95, 0x02, 0x00, 0x09, 0x01, 0x00}));
}

// An announcement whose every record byte is distinct from zero.
Bytes Announcement()
{
    // The values run from 1 to 251 and then repeat, so none equals the zero fill, and the period
    // does not line up with a power of two.
    uint8_t info[kiv::kKivInfoSize];
    for (int i = 0; i < kiv::kKivInfoSize; ++i)
        info[i] = uint8_t(i % 251 + 1);
    Bytes buf(kiv::kUnitInfoPktSize);
    EXPECT_EQ(kiv::BuildUnitInfo(buf.data(), info), 661);
    return buf;
}

TEST(Records, AnnouncementIsStoredWholeShortOnesZeroFilledLongOnesCut)
{
    const Bytes full = Announcement();
    EXPECT_EQ(kiv::LoadLe16(&full[1]), 661);
    EXPECT_EQ(full[4], kiv::PktType_UnitInfo);
    for (int len : {0, 7, 100, 660, 661, 700}) {
        SCOPED_TRACE(len);
        Bytes datagram = full;
        // Shortens the datagram for lengths below 661 and pads it for 700. The added bytes lie
        // past the record and must not be stored.
        datagram.resize(size_t(std::max(len, 0)), 0x77); // a long one carries extra bytes
        Bytes buf = Junked(datagram);
        // One byte more than the record, as a guard against writing too far.
        uint8_t out[kiv::kKivInfoSize + 1];
        out[kiv::kKivInfoSize] = 0xCD;
        kiv::ReadKivInfo(buf.data(), len, out);
        for (int i = 0; i < kiv::kKivInfoSize; ++i)
            ASSERT_EQ(out[i], 7 + i < len ? full[7 + i] : 0) << "record byte " << i;
        EXPECT_EQ(out[kiv::kKivInfoSize], 0xCD) << "wrote past the record";
    }
}

TEST(Records, AnnouncementFieldsLieWhereTheHostRecordHasThem)
{
    uint8_t info[kiv::kKivInfoSize] = {};
    // Six bytes are the five characters and their NUL.
    std::memcpy(info + kiv::kivinfo::szKivStr1, "KIV-7", 6);
    kiv::StoreLe16(info + kiv::kivinfo::wM1, 0x1122);
    info[kiv::kivinfo::bM2] = 0x33;
    kiv::StoreLe16(info + kiv::kivinfo::wKivVersion, 0x0407);
    kiv::StoreLe32(info + kiv::kivinfo::dwZek, 0xA0B0C0D0);
    kiv::StoreLe32(info + kiv::kivinfo::dwKivTerminal, 0x01020304);
    info[kiv::kivinfo::bM3] = 0x44;
    Bytes buf(kiv::kUnitInfoPktSize);
    kiv::BuildUnitInfo(buf.data(), info);

    KivInfo host;
    // The wire bytes are copied straight over the API's struct, so both layouts must agree field
    // by field. A change to one of them without the other shows up here.
    kiv::ReadKivInfo(buf.data(), int(buf.size()), reinterpret_cast<uint8_t *>(&host));
    EXPECT_STREQ(host.szKivStr1, "KIV-7");
    // The unary plus passes a copy of the value, because the check takes its arguments by
    // reference and a reference cannot bind to a packed field.
    EXPECT_EQ(+host.wM1, 0x1122);
    EXPECT_EQ(+host.bM2, 0x33);
    EXPECT_EQ(+host.wKivVersion, 0x0407);
    EXPECT_EQ(+host.dwZek, 0xA0B0C0D0u);
    EXPECT_EQ(+host.dwKivTerminal, 0x01020304u);
    EXPECT_EQ(+host.bM3, 0x44);
}

TEST(Records, TextsAreReadNoFurtherThanTheirSpace)
{
    struct Case {
        std::string field;
        int size;
        std::string expected;
    };
    // Strings with an inner NUL are built with an explicit length, since the constructor would
    // otherwise stop at the NUL. A field without a terminator yields all 17 characters, so the
    // output needs one byte more than the field. A size of 0 still yields an empty, terminated
    // text.
    const Case cases[] = {
        {std::string("KIV\0junk", 8), 17, "KIV"},
        {std::string(17, 'A'), 17, std::string(17, 'A')}, // no terminator: ends with its space
        {std::string(16, 'B') + '\0', 17, std::string(16, 'B')},
        {std::string("\0abc", 4), 41, ""},
        {std::string(5, 'C'), 0, ""},
    };
    for (const Case &c : cases) {
        Bytes field(c.field.begin(), c.field.end());
        field.resize(64, 'Z'); // what lies behind the space
        // The filler is not zero, so a missing terminator would let the text run on and fail the
        // comparison.
        std::string out(size_t(c.size) + 8, '\x7F');
        kiv::CopyBoundedText(field.data(), c.size, out.data());
        EXPECT_STREQ(out.c_str(), c.expected.c_str()) << "size " << c.size;
    }
}

constexpr uint32_t kKey = 0xA1B2C3D4;

kiv::FwServicePkt PlainFwService()
{
    kiv::FwServicePkt pkt{};
    pkt.Key = kKey;
    pkt.Cmd = 0x11;
    pkt.Param1 = 0x1111222233334444;
    pkt.Param2 = 0x5555666677778888;
    pkt.Result1 = 0x99990000AAAABBBB;
    for (int i = 0; i < 256; ++i)
        pkt.data[i] = uint8_t(i);
    return pkt;
}

TEST(Records, FwServiceWordsTravelXoredWithKey)
{
    kiv::FwServicePkt wire = PlainFwService();
    // BuildFwService copies the record as it stands, so the caller scrambles first; ReadFwService
    // unscrambles by itself.
    kiv::ScrambleFwService(wire);
    Bytes buf(292, 0);
    ASSERT_EQ(kiv::BuildFwService(buf.data(), wire), 292);
    EXPECT_EQ(kiv::LoadLe16(&buf[1]), 292);
    EXPECT_EQ(buf[4], kiv::PktType_FwService);
    // Key and Cmd travel plain; each of the 70 words at 5..281 is XORed.
    const kiv::FwServicePkt plain = PlainFwService();
    const auto *p = reinterpret_cast<const uint8_t *>(&plain);
    EXPECT_EQ(kiv::LoadLe32(&buf[7]), kKey);
    EXPECT_EQ(buf[11], 0x11);
    // The 70 words are six from Param1, Param2 and Result1 and 64 from the 256 data bytes. They
    // start at 5 because Key and Cmd take 4 + 1 bytes.
    for (int off = 5; off <= 281; off += 4)
        ASSERT_EQ(kiv::LoadLe32(&buf[7 + off]), kiv::LoadLe32(p + off) ^ kKey) << off;

    const kiv::FwServicePkt got = kiv::ReadFwService(buf.data(), 292);
    EXPECT_EQ(std::memcmp(&got, &plain, sizeof got), 0);
}

TEST(Records, FwServiceParamWhoseHalvesEqualKeyIsZeroAndCmdIsSigned)
{
    Bytes buf(292, 0);
    kiv::EncodePktHdr(buf.data(), 292, kiv::PktType_FwService);
    kiv::StoreLe32(&buf[7], kKey);
    buf[11] = 0xFF;
    // Both halves of Param1 are sent as Key, and Key ^ Key = 0. The rest of the record is zero on
    // the wire, and 0 ^ Key = Key, so Param2 reads as Key twice.
    kiv::StoreLe32(&buf[12], kKey);
    kiv::StoreLe32(&buf[16], kKey);
    const kiv::FwServicePkt got = kiv::ReadFwService(buf.data(), 292);
    EXPECT_EQ(+got.Key, kKey);
    EXPECT_EQ(+got.Cmd, -1);
    EXPECT_EQ(+got.Param1, 0u);
    EXPECT_EQ(+got.Param2, 0xA1B2C3D4A1B2C3D4u); // zeros on the wire
}

TEST(Records, FwServiceWithZeroKeyIsUnchangedAndShortOneReadsZerosOnTheWire)
{
    kiv::FwServicePkt plain = PlainFwService();
    // An XOR with zero changes nothing, so the plain record can be built without scrambling.
    plain.Key = 0;
    Bytes buf(292);
    kiv::BuildFwService(buf.data(), plain);
    kiv::FwServicePkt got = kiv::ReadFwService(buf.data(), 292);
    EXPECT_EQ(std::memcmp(&got, &plain, sizeof got), 0);

    // Cut inside Param2: the rest is read as zeros on the wire, which
    // unscramble to Key in every word.
    kiv::FwServicePkt wire = PlainFwService();
    kiv::ScrambleFwService(wire);
    kiv::BuildFwService(buf.data(), wire);
    Bytes junked = Junked(buf);
    // 17 record bytes are Key 4, Cmd 1, Param1 8 and the low 4 bytes of Param2. Param1 therefore
    // survives, while the upper half of Param2 and everything behind it are missing.
    got = kiv::ReadFwService(junked.data(), 7 + 17);
    EXPECT_EQ(+got.Param1, +PlainFwService().Param1);
    EXPECT_EQ(uint32_t(got.Param2 >> 32), kKey);
    EXPECT_EQ(+got.Result1, 0xA1B2C3D4A1B2C3D4u);
    EXPECT_EQ(kiv::LoadLe32(got.data + 252), kKey);
}

// A summary map response: the entries from offset 36 in a 1600-byte receive
// buffer cleared before the datagram was received into it.
struct MapCase {
    const char *name;
    std::vector<kiv::MapSumElRec> entries; // as sent, terminator included
    int datagramLen;                       // bytes of the datagram; the rest is zero
    int bufLen;
    std::vector<kiv::MapSumElRec> expected; // entries before the terminator
    uint8_t terminatorType;
};

// Lays out three zones: the datagram's bytes, zeros up to bufLen as in a cleared receive buffer,
// and 0xEE behind that. A list can thus end in zeros that were never sent, while a read past
// bufLen meets junk.
Bytes MapBuffer(const MapCase &c)
{
    Bytes datagram(size_t(kiv::kStrmDataOffset + 9 * c.entries.size()), 0);
    kiv::BuildBareRequest(datagram.data(), kiv::StrmPktCmd_SummaryMap);
    for (size_t i = 0; i < c.entries.size(); ++i)
        std::memcpy(&datagram[36 + 9 * i], &c.entries[i], 9);
    // Cuts the last entry where a case asks for a shorter datagram: 174 entries need 36 + 9 * 174
    // = 1602 bytes and are cut to 1600.
    datagram.resize(size_t(c.datagramLen), 0);
    Bytes buf(size_t(c.bufLen), 0);
    std::memcpy(buf.data(), datagram.data(), std::min(datagram.size(), buf.size()));
    buf.resize(2048, 0xEE); // past the buffer: must never be read
    return buf;
}

// Each step adds to both the low and the high half of qValue, so a reader that takes only 32 bits
// is noticed. With the starting values used here no entry has a zero value, which would end the
// list.
std::vector<kiv::MapSumElRec> Entries(int n, int64_t first = 1)
{
    std::vector<kiv::MapSumElRec> v;
    v.reserve(size_t(n));
    for (int i = 0; i < n; ++i)
        v.push_back({first + i * 0x100000001LL, uint8_t(i % 5 + 1)});
    return v;
}

TEST(Records, SummaryMapListEndsAtItsTerminatorOrTheZerosBehindIt)
{
    auto two = Entries(2);
    auto withTerm = two;
    // A zero qValue ends the list; the entry is not counted, but its type is handed back.
    withTerm.push_back({0, 9});
    auto cut = Entries(3, 0x44332211);
    cut[2].qValue = 0x7766554444332211LL; // only its low four bytes arrive
    auto cutExpected = cut;
    cutExpected[2].qValue = 0x44332211;
    // The type byte lies behind the cut and reads as zero. The entry still counts, because the
    // value made of its four received bytes is not zero.
    cutExpected[2].bType = 0;
    // 173 entries end at 36 + 9 * 173 = 1593. The 7 bytes left in a 1600-byte buffer hold no
    // further entry, so the list ends without a terminator and the type comes back as 0.
    auto full = Entries(173);
    auto over = Entries(174);

    const MapCase cases[] = {
        {"first entry zero", {{0, 4}, {5, 5}}, 36 + 18, 1600, {}, 4},
        {"two entries with terminator", withTerm, 36 + 27, 1600, two, 9},
        {"two entries, no terminator", two, 36 + 18, 1600, two, 0},
        {"entry cut by the datagram end", cut, 36 + 18 + 4, 1600, cutExpected, 0},
        {"173 non-zero entries fill the buffer", full, 1600, 1600, full, 0},
        {"an entry past the buffer is not read", over, 1600, 1600, full, 0},
        {"a partial entry at the buffer end is not read", Entries(4), 36 + 36, 36 + 27 + 4,
         Entries(3), 0},
        {"buffer shorter than the record", Entries(1), 30, 30, {}, 0},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes buf = MapBuffer(c);
        // The extra last element is a guard, and the preset values show whether the reader stored
        // a result.
        std::vector<kiv::MapSumElRec> out(kiv::kMaxMapSumEls + 1, kiv::MapSumElRec{-1, 0xEE});
        uint8_t term = 0xEE;
        const int n = kiv::ReadMapSumList(buf.data(), c.bufLen, out.data(), &term);
        ASSERT_EQ(n, int(c.expected.size()));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(+out[i].qValue, +c.expected[i].qValue) << i;
            EXPECT_EQ(+out[i].bType, +c.expected[i].bType) << i;
        }
        EXPECT_EQ(+out[kiv::kMaxMapSumEls].qValue, -1) << "wrote past the list's room";
        EXPECT_EQ(term, c.terminatorType);
    }
}

TEST(Records, MapSumEntryIsTheHostRecord)
{
    const kiv::MapSumElRec rec{0x0102030405060708, 0x09};
    MapSumEl host;
    // Copies the packed 9-byte wire entry into the API's struct as raw bytes, which works only
    // while both have the same layout.
    std::memcpy(&host, &rec, sizeof host);
    EXPECT_EQ(+host.qValue, 0x0102030405060708);
    EXPECT_EQ(+host.bType, 0x09);
}

} // namespace
