// SPDX-License-Identifier: Apache-2.0
// Encoders and decoders of the wire records. Every reader takes the number of
// valid bytes and reads no further; what a short datagram lacks reads as zero,
// as it would from the receive buffer that is cleared before each receive.
#include "protocol/Protocol.h"

#include <algorithm>

namespace kiv
{

namespace
{

// Copies the `size`-byte record at datagram offset 7 into `out`, zero-filling
// whatever the `len` valid bytes do not cover.
void ReadPayload(const uint8_t *buf, int len, void *out, int size)
{
    std::memset(out, 0, static_cast<size_t>(size));
    const int avail = std::clamp(len - kPktHdrSize, 0, size);
    if (avail > 0)
        std::memcpy(out, buf + kPktHdrSize, static_cast<size_t>(avail));
}

} // namespace

void EncodePktHdr(uint8_t *buf, uint16_t wLength, uint16_t wType)
{
    buf[0] = kSignature;
    StoreLe16(buf + 1, wLength);
    buf[3] = 0;
    StoreLe16(buf + 4, wType);
    buf[6] = 0;
}

int BuildDiscoverService(uint8_t *buf)
{
    std::memset(buf, 0, kDiscoverServiceSize);
    EncodePktHdr(buf, kDiscoverServiceSize, PktType_ServiceReq);
    StoreLe16(buf + kPktHdrSize, kServiceCmd_DiscoverService);
    return kDiscoverServiceSize;
}

int BuildBareRequest(uint8_t *buf, uint8_t bCmd)
{
    std::memset(buf, 0, kStrmDataOffset);
    EncodePktHdr(buf, kStrmDataOffset, PktType_StrmDrv);
    buf[kPktHdrSize] = bCmd;
    return kStrmDataOffset;
}

int BuildStrmDrvDatagram(uint8_t *buf, const StrmDrvPkt &rec, const uint8_t *data, int dataLen)
{
    dataLen = std::max(dataLen, 0);
    const int total = kStrmDataOffset + dataLen;
    EncodePktHdr(buf, static_cast<uint16_t>(total), PktType_StrmDrv);
    std::memcpy(buf + kPktHdrSize, &rec, kStrmDrvPktSize);
    if (dataLen > 0)
        std::memcpy(buf + kStrmDataOffset, data, static_cast<size_t>(dataLen));
    return total;
}

StrmDrvPkt ReadStrmDrvPkt(const uint8_t *buf, int len)
{
    StrmDrvPkt rec;
    ReadPayload(buf, len, &rec, kStrmDrvPktSize);
    return rec;
}

void ReadKivInfo(const uint8_t *buf, int len, uint8_t out[kKivInfoSize])
{
    ReadPayload(buf, len, out, kKivInfoSize);
}

int BuildUnitInfo(uint8_t *buf, const uint8_t info[kKivInfoSize])
{
    EncodePktHdr(buf, kUnitInfoPktSize, PktType_UnitInfo);
    std::memcpy(buf + kPktHdrSize, info, kKivInfoSize);
    return kUnitInfoPktSize;
}

void CopyBoundedText(const uint8_t *field, int size, char *out)
{
    int n = 0;
    while (n < size && field[n] != 0)
        ++n;
    if (n > 0)
        std::memcpy(out, field, static_cast<size_t>(n));
    out[n] = '\0';
}

void ScrambleFwService(FwServicePkt &pkt)
{
    // Offsets 5..284: Param1, Param2, Result1 and data as 70 words. The
    // words are not aligned (Cmd sits in front), so go through bytes.
    constexpr int kFirstWord = offsetof(FwServicePkt, Param1);
    constexpr int kWords = (kFwServicePktSize - kFirstWord) / 4;
    static_assert(kWords == 70);
    auto *p = reinterpret_cast<uint8_t *>(&pkt) + kFirstWord;
    for (int i = 0; i < kWords; ++i, p += 4)
        StoreLe32(p, LoadLe32(p) ^ pkt.Key);
}

FwServicePkt ReadFwService(const uint8_t *buf, int len)
{
    FwServicePkt pkt;
    ReadPayload(buf, len, &pkt, kFwServicePktSize);
    ScrambleFwService(pkt);
    return pkt;
}

int BuildFwService(uint8_t *buf, const FwServicePkt &scrambled)
{
    constexpr int total = kPktHdrSize + kFwServicePktSize;
    EncodePktHdr(buf, total, PktType_FwService);
    std::memcpy(buf + kPktHdrSize, &scrambled, kFwServicePktSize);
    return total;
}

int ReadMapSumList(const uint8_t *buf, int bufLen, MapSumElRec *out, uint8_t *terminatorType)
{
    // Only whole entries inside the buffer are read: 1600 bytes hold 173
    // behind the record, and the list handed on never has more.
    const int room = std::max(bufLen - kStrmDataOffset, 0) / kMapSumElSize;
    const int limit = std::min(room, kMaxMapSumEls);
    const uint8_t *p = buf + kStrmDataOffset;
    for (int i = 0; i < limit; ++i, p += kMapSumElSize) {
        MapSumElRec el;
        std::memcpy(&el, p, kMapSumElSize);
        if (el.qValue == 0) {
            *terminatorType = el.bType;
            return i;
        }
        out[i] = el;
    }
    // The buffer ended before a terminator: close the list with a zero one.
    *terminatorType = 0;
    return limit;
}

} // namespace kiv
