// SPDX-License-Identifier: Apache-2.0
// Reads: the unit streams the units asked for in data datagrams of 2 units
// of 512 bytes or 1024 single bytes, then answers with one access result.
#include "Unit.h"

#include <algorithm>
#include <chrono>

namespace kivsim
{
namespace
{

int UnitsPerDatagram(int unitSize)
{
    return unitSize == 512 ? 2 : 1024;
}
constexpr int kDataDatagramLen = kiv::kStrmDataOffset + 1024;

int64_t NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void Unit::StartRead(const kiv::StrmDrvPkt &rec, const sockaddr_in &from)
{
    m_read = ReadState{};
    m_read.request = rec;
    m_read.host = from;
    m_read.unitSize = rec.wUnitSize;
    m_read.active = true; // until the result is sent; status answers 2
    const Space *space = m_image->For(rec.wUnitSize);
    if (space == nullptr) {
        m_read.result = m_cfg.malformedResult;
        return;
    }
    if (rec.qLba < 0 || rec.qLba > space->Units()) {
        m_read.result = m_cfg.outOfRangeResult;
        return;
    }
    // A negative count reads to the end of the image.
    const int64_t room = space->Units() - rec.qLba;
    const int64_t asked = rec.qCount; // a copy: std::min must not bind to a packed field
    const int64_t count = asked < 0 ? room : std::min(asked, room);
    if (asked > room) {
        m_read.result = m_cfg.outOfRangeResult;
    }
    m_read.next = rec.qLba;
    m_read.end = m_cfg.streamPastEnd ? space->Units() : rec.qLba + count;
    if (const BadRange *bad = BadAt(rec.wUnitSize, m_read.next, count)) {
        m_read.result = bad->code;
    }
}

void Unit::StreamBurst(int64_t now)
{
    if (!m_read.active || Silent(now)) {
        return;
    }
    const int budget = Budget(now);
    m_batching = true;
    // A fault may end the read or silence the unit at any datagram.
    for (int i = 0; i < budget && m_read.active && !Silent(now); ++i) {
        if (m_read.next >= m_read.end) {
            FinishRead(now);
            break;
        }
        SendDataDatagram(now);
    }
    m_batching = false;
    FlushBatch();
}

// Datagrams the rate allows now; the bucket holds at most 20 ms of rate (and
// one burst), so a pause is not made up for with a flood.
int Unit::Budget(int64_t /*now*/)
{
    const int burst = std::max(1, m_cfg.burstDatagrams);
    if (m_cfg.rateBytesPerSec <= 0) {
        return burst;
    }
    const int64_t us = NowUs();
    const double cap = static_cast<double>(m_cfg.rateBytesPerSec) * 0.02 + burst * kDataDatagramLen;
    m_tokens = std::min(cap, m_tokens + static_cast<double>(m_cfg.rateBytesPerSec) *
                                            static_cast<double>(us - m_tokensAtUs) / 1e6);
    m_tokensAtUs = us;
    return std::min<int>(burst, static_cast<int>(m_tokens / kDataDatagramLen));
}

int Unit::StreamWaitMs(int64_t now) const
{
    if (!m_read.active) {
        return 20;
    }
    if (Silent(now)) {
        return m_silent ? 20 : static_cast<int>(std::clamp<int64_t>(m_silentUntilMs - now, 0, 20));
    }
    if (m_cfg.rateBytesPerSec <= 0 || m_tokens >= kDataDatagramLen) {
        return 0;
    }
    const double ms =
        (kDataDatagramLen - m_tokens) * 1000.0 / static_cast<double>(m_cfg.rateBytesPerSec);
    return static_cast<int>(std::clamp(ms, 0.0, 20.0));
}

bool Unit::SendDataDatagram(int64_t now)
{
    const Space *space = m_image->For(m_read.unitSize);
    const int64_t n =
        std::min<int64_t>(UnitsPerDatagram(m_read.unitSize), m_read.end - m_read.next);
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Data;
    rec.qLba = m_read.next;
    rec.qCount = n;
    rec.wUnitSize = static_cast<uint16_t>(m_read.unitSize);
    for (int64_t i = 0; i < std::min<int64_t>(n, 2); ++i) {
        const BadRange *bad = BadAt(m_read.unitSize, m_read.next + i, 1);
        rec.abUnitStatus[i] = bad != nullptr ? bad->unitStatus : 0;
    }
    const int dataLen = static_cast<int>(n) * m_read.unitSize;
    space->Read(m_read.next, n, m_buf + kiv::kStrmDataOffset);
    const int len = BuildStrmDrv(m_buf, rec, m_buf + kiv::kStrmDataOffset, dataLen);
    m_read.next += n;
    m_tokens -= len;
    ++m_stats.dataSent;
    m_stats.bytesRead += static_cast<uint64_t>(dataLen);
    Emit(Kind::Data, m_buf, len, m_read.host, now);
    return true;
}

void Unit::FinishRead(int64_t now)
{
    m_read.active = false;
    const int n = BuildResult(m_buf, kiv::StrmPktCmd_AccessData, m_read.request, m_read.result);
    Emit(Kind::Response, m_buf, n, m_read.host, now);
    ServeQueued(now);
}

} // namespace kivsim
