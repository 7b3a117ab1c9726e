// SPDX-License-Identifier: Apache-2.0
// Wire records of the KIV datagram protocol. Every multi-byte field is
// little-endian and every record packed; nothing is in network byte order.
// Pure byte layouts: this header depends on the standard library and the
// public header (for the access kinds) only, and is shared by the library
// and the simulated unit.
#pragma once

#include "KivAPI.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the packed records are read and written in place");

namespace kiv
{

constexpr uint16_t KIV_PORT_UNIT = 52293; // the host's own ports are the library's policy

constexpr int kRecvBufferSize = 1600; // the library's receive buffer
constexpr int kPktHdrSize = 7;
constexpr int kStrmDrvPktSize = 29;
constexpr int kStrmDataOffset = kPktHdrSize + kStrmDrvPktSize;  // 36
constexpr int kMaxStrmData = kRecvBufferSize - kStrmDataOffset; // 1564
constexpr int kKivInfoSize = 654;
constexpr int kUnitInfoPktSize = kPktHdrSize + kKivInfoSize; // 661
constexpr int kFwServicePktSize = 285;
constexpr int kDiscoverServiceSize = 24;
constexpr int kMapSumElSize = 9;
constexpr int kMaxMapSumEls = kMaxStrmData / kMapSumElSize; // 173
constexpr int kMaxRequestSize = kStrmDataOffset + 1024;     // 1060

constexpr uint8_t kSignature = 2;

enum PktType : uint16_t {
    PktType_UnitInfo = 2,
    PktType_ServiceReq = 3,
    PktType_StrmDrv = 6,
    PktType_FwService = 9,
    PktType_Type11 = 11,
};

constexpr uint16_t kServiceCmd_DiscoverService = 42;

enum StrmPktCmd : uint8_t {
    StrmPktCmd_Status = 1,
    StrmPktCmd_AccessData = 2,
    StrmPktCmd_Data = 3,
    StrmPktCmd_SummaryMap = 4,
    StrmPktCmd_Cancel = 5,
};

// The access kinds are defined once, in the public header; these are the
// same values as the record's byte.
enum StrmPktAccess : uint8_t {
    StrmPktAccess_Write = ::StrmPktAccess_Write,
    StrmPktAccess_SummaryMap = ::StrmPktAccess_SummaryMap,
};

// Set in wFlags of every send of an operation after its first.
constexpr uint16_t kFlagRepeat = 0x0080;

#pragma pack(push, 1)

struct PktHdr {
    uint8_t bSignature;
    uint16_t wLength;
    uint8_t bReserved1;
    uint16_t wType;
    uint8_t bReserved2;
};
static_assert(sizeof(PktHdr) == kPktHdrSize);

struct StrmDrvPkt {
    uint8_t bCmd;
    uint8_t bAccess;
    uint16_t wFlags;
    int64_t qLba;
    int64_t qCount;
    uint16_t wParam;
    uint8_t bParam;
    uint8_t abUnitStatus[2];
    uint16_t wUnitSize;
    uint16_t wResult;
};
static_assert(sizeof(StrmDrvPkt) == kStrmDrvPktSize);
static_assert(offsetof(StrmDrvPkt, qLba) == 4);
static_assert(offsetof(StrmDrvPkt, qCount) == 12);
static_assert(offsetof(StrmDrvPkt, wParam) == 20);
static_assert(offsetof(StrmDrvPkt, bParam) == 22);
static_assert(offsetof(StrmDrvPkt, abUnitStatus) == 23);
static_assert(offsetof(StrmDrvPkt, wUnitSize) == 25);
static_assert(offsetof(StrmDrvPkt, wResult) == 27);

struct FwServicePkt {
    uint32_t Key;
    int8_t Cmd;
    uint64_t Param1;
    uint64_t Param2;
    uint64_t Result1;
    uint8_t data[256];
};
static_assert(sizeof(FwServicePkt) == kFwServicePktSize);
static_assert(offsetof(FwServicePkt, Param1) == 5);
static_assert(offsetof(FwServicePkt, data) == 29);

struct MapSumElRec {
    int64_t qValue;
    uint8_t bType;
};
static_assert(sizeof(MapSumElRec) == kMapSumElSize);

#pragma pack(pop)

// Offsets of the KivInfo fields within the 654-byte record.
namespace kivinfo
{
constexpr int szKivStr1 = 0, szKivStr1Size = 17;
constexpr int szKivStr2 = 17, szKivStr2Size = 33;
constexpr int szSourceStr1 = 50, szSourceStr1Size = 41;
constexpr int szSourceStr2 = 91, szSourceStr2Size = 541;
constexpr int wM1 = 632;
constexpr int bM2 = 634;
constexpr int wKivVersion = 635;
constexpr int dwZek = 637;
constexpr int dwKivTerminal = 641;
constexpr int bM3 = 645;
constexpr int abUnitData = 646;
} // namespace kivinfo

// Little-endian loads and stores on byte buffers.
inline uint16_t LoadLe16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t LoadLe32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t LoadLe64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void StoreLe16(uint8_t *p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}
inline void StoreLe32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}
inline void StoreLe64(uint8_t *p, uint64_t v)
{
    std::memcpy(p, &v, 8);
}

// Writes a header at buf[0..6].
void EncodePktHdr(uint8_t *buf, uint16_t wLength, uint16_t wType);
// The datagram type a receiver dispatches on: the byte at offset 4 alone.
// `len` is the number of valid bytes; returns 0 when there are fewer than 5.
// (Inline: every datagram passes here.)
inline uint8_t PktTypeOf(const uint8_t *buf, int len)
{
    // Senders write a 16-bit type, but receivers have always dispatched on
    // its low byte alone; a unit may leave junk in the high byte.
    return len < 5 ? 0 : buf[4];
}

// Builds the 24-byte DiscoverService request; returns its length.
int BuildDiscoverService(uint8_t *buf);
// Builds a 36-byte request with only bCmd set (status or cancel); returns 36.
int BuildBareRequest(uint8_t *buf, uint8_t bCmd);
// Builds an access request datagram: the record, then `dataLen` bytes of write
// data. buf must hold 36 + dataLen bytes. Returns the datagram length.
int BuildStrmDrvDatagram(uint8_t *buf, const StrmDrvPkt &rec, const uint8_t *data, int dataLen);
// Reads the record at datagram offset 7; `len` is the number of valid bytes,
// missing bytes read as zero.
StrmDrvPkt ReadStrmDrvPkt(const uint8_t *buf, int len);

// True when a data record's units can be taken from behind it in a receive
// buffer: a count of 0 or more, a unit size, and no more than kMaxStrmData
// bytes. The units of a record that passed start at datagram offset 36.
// (Inline: every data datagram of a read passes here.)
inline bool IsStorableData(const StrmDrvPkt &rec)
{
    // Division, not a product: a count near 2^63 must not wrap into range.
    return rec.qCount >= 0 && rec.wUnitSize != 0 && rec.qCount <= kMaxStrmData / rec.wUnitSize;
}

// Announcement: the KivInfo record at offsets 7..660; short datagrams are
// zero-filled, longer ones cut at 654 bytes.
void ReadKivInfo(const uint8_t *buf, int len, uint8_t out[kKivInfoSize]);
int BuildUnitInfo(uint8_t *buf, const uint8_t info[kKivInfoSize]);
// Copies a text field of at most `size` bytes, stopping at its terminator;
// `out` gets a terminated copy (needs size + 1 bytes).
void CopyBoundedText(const uint8_t *field, int size, char *out);

// Firmware service: XOR of the 70 words at offsets 5..284 with Key; the same
// operation scrambles and unscrambles.
void ScrambleFwService(FwServicePkt &pkt);
// Reads the record at offset 7 (missing bytes are zero on the wire) and
// returns it unscrambled.
FwServicePkt ReadFwService(const uint8_t *buf, int len);
// Writes the header and the record as given: scramble it first.
int BuildFwService(uint8_t *buf, const FwServicePkt &scrambled);

// Reads a summary map list starting at datagram offset 36 of a receive buffer
// of `bufLen` bytes (zeros behind the datagram). Writes the entries before
// the terminator to `out` (room for kMaxMapSumEls) and returns their count.
// *terminatorType gets the terminator's bType (0 when the list fills the
// buffer without a terminator, which then gets a zero terminator).
int ReadMapSumList(const uint8_t *buf, int bufLen, MapSumElRec *out, uint8_t *terminatorType);

} // namespace kiv
