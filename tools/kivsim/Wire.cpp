// SPDX-License-Identifier: Apache-2.0
#include "Wire.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kivsim
{
namespace
{

// len is the length of the whole datagram, header included, and must fit the 16-bit field.
void WriteHdr(uint8_t *buf, int len, uint16_t type)
{
    kiv::PktHdr h{};
    h.bSignature = kiv::kSignature;
    h.wLength = static_cast<uint16_t>(len);
    h.wType = type;
    std::memcpy(buf, &h, sizeof h);
}

void PutText(uint8_t *field, int size, const std::string &text)
{
    // The record is zeroed first; a text that fills its field stays unterminated.
    std::copy_n(text.data(), std::min<size_t>(text.size(), static_cast<size_t>(size)), field);
}

} // namespace

// h.data points into buf without copying, so the result is good only as long as the caller's bytes
// are.
Heard ParseHeard(const uint8_t *buf, int len)
{
    Heard h;
    uint8_t head[kiv::kStrmDataOffset] = {};
    // Copying into a zeroed buffer lets the fields be read without further length checks. A
    // 10-byte datagram fills 10 bytes and leaves the other 26 zero, and a negative length copies
    // nothing.
    std::memcpy(head, buf, static_cast<size_t>(std::clamp(len, 0, kiv::kStrmDataOffset)));
    h.signature = head[0];
    h.type = head[4];
    h.serviceCmd = kiv::LoadLe16(head + 7);
    std::memcpy(&h.rec, head + kiv::kPktHdrSize, sizeof h.rec);
    // A datagram of exactly 36 bytes has no data and leaves the pointer null; one of 40 bytes
    // gives a dataLen of 4.
    if (len > kiv::kStrmDataOffset) {
        h.data = buf + kiv::kStrmDataOffset;
        h.dataLen = len - kiv::kStrmDataOffset;
    }
    return h;
}

int BuildStrmDrv(uint8_t *buf, const kiv::StrmDrvPkt &rec, const uint8_t *data, int dataLen)
{
    const int len = kiv::kStrmDataOffset + dataLen;
    WriteHdr(buf, len, kiv::PktType_StrmDrv);
    std::memcpy(buf + kiv::kPktHdrSize, &rec, sizeof rec);
    // SendDataDatagram reads the image straight into its final place. The copy is skipped then, as
    // memcpy must not be given overlapping ranges.
    if (dataLen > 0 && data != buf + kiv::kStrmDataOffset) {
        std::memcpy(buf + kiv::kStrmDataOffset, data, static_cast<size_t>(dataLen));
    }
    return len;
}

int BuildStatusAnswer(uint8_t *buf, uint8_t status)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Status;
    rec.bAccess = status;
    return BuildStrmDrv(buf, rec, nullptr, 0);
}

int BuildResult(uint8_t *buf, uint8_t bCmd, const kiv::StrmDrvPkt &request, uint16_t result)
{
    kiv::StrmDrvPkt rec = request; // echoes qLba, qCount and the rest
    rec.bCmd = bCmd;
    // Cleared so that bytes from the request are not echoed as unit status; the outcome travels in
    // wResult.
    rec.abUnitStatus[0] = rec.abUnitStatus[1] = 0;
    rec.wResult = result;
    return BuildStrmDrv(buf, rec, nullptr, 0);
}

int BuildSummaryMap(uint8_t *buf, const std::vector<SummaryEntry> &entries, uint8_t terminatorType,
                    uint16_t result)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_SummaryMap;
    rec.wResult = result;
    uint8_t list[kiv::kMaxStrmData] = {};
    // A full list of 173 entries leaves no room for the terminator; it goes
    // out as it is (the library closes such a list itself).
    const size_t n = std::min<size_t>(entries.size(), kiv::kMaxMapSumEls);
    for (size_t i = 0; i < n; ++i) {
        kiv::MapSumElRec e{entries[i].qValue, entries[i].bType};
        std::memcpy(list + i * kiv::kMapSumElSize, &e, sizeof e);
    }
    int len = static_cast<int>(n) * kiv::kMapSumElSize;
    // With 5 entries the terminator becomes the sixth element and is included in the length.
    if (n < static_cast<size_t>(kiv::kMaxMapSumEls)) {
        kiv::MapSumElRec end{0, terminatorType};
        std::memcpy(list + len, &end, sizeof end);
        len += kiv::kMapSumElSize;
    }
    return BuildStrmDrv(buf, rec, list, len);
}

void BuildKivInfo(const UnitConfig &cfg, uint8_t out[kiv::kKivInfoSize])
{
    namespace f = kiv::kivinfo;
    std::memset(out, 0, kiv::kKivInfoSize);
    PutText(out + f::szKivStr1, f::szKivStr1Size, cfg.kivStr1);
    PutText(out + f::szKivStr2, f::szKivStr2Size, cfg.kivStr2);
    PutText(out + f::szSourceStr1, f::szSourceStr1Size, cfg.sourceStr1);
    PutText(out + f::szSourceStr2, f::szSourceStr2Size, cfg.sourceStr2);
    kiv::StoreLe16(out + f::wM1, cfg.wM1);
    out[f::bM2] = cfg.bM2;
    kiv::StoreLe16(out + f::wKivVersion, cfg.wKivVersion);
    kiv::StoreLe32(out + f::dwZek, cfg.dwZek);
    kiv::StoreLe32(out + f::dwKivTerminal, cfg.dwKivTerminal);
    out[f::bM3] = cfg.bM3;
    std::memcpy(out + f::abUnitData, cfg.abUnitData.data(), cfg.abUnitData.size());
}

std::vector<uint8_t> BuildAnnouncement(const UnitConfig &cfg)
{
    // An override goes out byte for byte, with no header put in front and no length adjusted.
    if (!cfg.announcementOverride.empty()) {
        return cfg.announcementOverride;
    }
    std::vector<uint8_t> d(kiv::kUnitInfoPktSize);
    WriteHdr(d.data(), kiv::kUnitInfoPktSize, kiv::PktType_UnitInfo);
    BuildKivInfo(cfg, d.data() + kiv::kPktHdrSize);
    return d;
}

void ScrambleFw(kiv::FwServicePkt &pkt)
{
    uint8_t *p = reinterpret_cast<uint8_t *>(&pkt);
    // The last step, at offset 281, covers bytes 281 to 284, so no write passes the end of the
    // record. A word 0x11 with Key 0x0F becomes 0x1E, and a second pass restores 0x11, provided
    // Key itself is unchanged.
    for (int off = 5; off + 4 <= kiv::kFwServicePktSize; off += 4) {
        kiv::StoreLe32(p + off, kiv::LoadLe32(p + off) ^ pkt.Key);
    }
}

int BuildScrambledFwService(uint8_t *buf, const kiv::FwServicePkt &plain)
{
    const int len = kiv::kPktHdrSize + kiv::kFwServicePktSize;
    // Scrambling works on a copy, so the caller's record stays readable.
    kiv::FwServicePkt s = plain;
    ScrambleFw(s);
    WriteHdr(buf, len, kiv::PktType_FwService);
    std::memcpy(buf + kiv::kPktHdrSize, &s, sizeof s);
    return len;
}

int BuildType11(uint8_t *buf)
{
    WriteHdr(buf, kiv::kPktHdrSize, kiv::PktType_Type11);
    return kiv::kPktHdrSize;
}

} // namespace kivsim
