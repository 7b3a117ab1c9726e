// SPDX-License-Identifier: Apache-2.0
// The units' side of the wire, written from the datagram layout and not
// taken from the library's codec: a unit built on the code it tests would
// agree with the codec's mistakes.
#pragma once

#include <cstdint>
#include <vector>

namespace sim
{

constexpr int kHeaderSize = 7;
constexpr int kDataOffset = 36; // header and the 29-byte stream-driver record
constexpr uint8_t kCmdStatus = 1;
constexpr uint8_t kCmdAccess = 2;
constexpr uint8_t kCmdData = 3;
constexpr uint8_t kCmdSummaryMap = 4;
constexpr uint8_t kCmdCancel = 5;
constexpr uint8_t kAccessWrite = 3;
constexpr uint8_t kAccessSummaryMap = 6;
constexpr uint16_t kFlagRepeat = 0x0080;
constexpr uint16_t kTypeStrmDrv = 6;

// The stream-driver record, decoded.
struct Record {
    uint8_t bCmd = 0;
    uint8_t bAccess = 0;
    uint16_t wFlags = 0;
    int64_t qLba = 0;
    int64_t qCount = 0;
    uint16_t wParam = 0;
    uint8_t bParam = 0;
    uint8_t abUnitStatus[2] = {0, 0};
    uint16_t wUnitSize = 0;
    uint16_t wResult = 0;
};

inline uint64_t GetLe(const uint8_t *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void PutLe(uint8_t *p, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// False for anything that is not a stream-driver datagram with its record.
inline bool ParseStrmDrv(const std::vector<uint8_t> &d, Record *r)
{
    if (d.size() < static_cast<size_t>(kDataOffset) || d[0] != 2 || d[4] != kTypeStrmDrv)
        return false;
    const uint8_t *p = d.data() + kHeaderSize;
    r->bCmd = p[0];
    r->bAccess = p[1];
    r->wFlags = static_cast<uint16_t>(GetLe(p + 2, 2));
    r->qLba = static_cast<int64_t>(GetLe(p + 4, 8));
    r->qCount = static_cast<int64_t>(GetLe(p + 12, 8));
    r->wParam = static_cast<uint16_t>(GetLe(p + 20, 2));
    r->bParam = p[22];
    r->abUnitStatus[0] = p[23];
    r->abUnitStatus[1] = p[24];
    r->wUnitSize = static_cast<uint16_t>(GetLe(p + 25, 2));
    r->wResult = static_cast<uint16_t>(GetLe(p + 27, 2));
    return true;
}

inline std::vector<uint8_t> BuildStrmDrv(const Record &r, const uint8_t *data = nullptr,
                                         size_t len = 0)
{
    std::vector<uint8_t> d(kDataOffset + len, 0);
    d[0] = 2;
    PutLe(&d[1], d.size(), 2);
    PutLe(&d[4], kTypeStrmDrv, 2);
    uint8_t *p = d.data() + kHeaderSize;
    p[0] = r.bCmd;
    p[1] = r.bAccess;
    PutLe(p + 2, r.wFlags, 2);
    PutLe(p + 4, static_cast<uint64_t>(r.qLba), 8);
    PutLe(p + 12, static_cast<uint64_t>(r.qCount), 8);
    PutLe(p + 20, r.wParam, 2);
    p[22] = r.bParam;
    p[23] = r.abUnitStatus[0];
    p[24] = r.abUnitStatus[1];
    PutLe(p + 25, r.wUnitSize, 2);
    PutLe(p + 27, r.wResult, 2);
    for (size_t i = 0; i < len; ++i)
        d[kDataOffset + i] = data[i];
    return d;
}

} // namespace sim
