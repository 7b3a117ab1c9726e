// SPDX-License-Identifier: Apache-2.0
#include "UnitModel.h"

#include <algorithm>
#include <cstring>

namespace sim
{
namespace
{

void Fill(std::vector<uint8_t> &v, uint64_t salt)
{
    uint64_t x = salt;
    for (auto &b : v) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        b = static_cast<uint8_t>(x >> 56);
    }
}

int64_t UnitsPerDatagram(uint16_t unitSize)
{
    return unitSize == 1 ? 1000 : 2;
}

} // namespace

UnitModel::UnitModel(World &world, const UnitConfig &cfg, Send toHost)
    : m_world(world), m_cfg(cfg), m_toHost(std::move(toHost)),
      m_blocks(static_cast<size_t>(cfg.blockUnits) * 512),
      m_bytes(static_cast<size_t>(cfg.byteUnits))
{
    Fill(m_blocks, 1);
    Fill(m_bytes, 2);
}

std::vector<kiv::MapSumElRec> UnitModel::SummaryMap() const
{
    return {{100, 1}, {50, 2}, {0, 0}};
}

void UnitModel::Answer(const kiv::StrmDrvPkt &rec, const uint8_t *data, int len, bool bAnswer)
{
    uint8_t buf[kiv::kRecvBufferSize] = {};
    const int n = kiv::BuildStrmDrvDatagram(buf, rec, data, len);
    m_toHost(Bytes(buf, buf + n), bAnswer);
}

void UnitModel::Result(uint8_t bCmd, const kiv::StrmDrvPkt &fields, uint16_t wResult)
{
    kiv::StrmDrvPkt r = fields;
    r.bCmd = bCmd;
    r.wResult = wResult;
    Answer(r);
    if (m_cfg.extra == Extra::AnswersTwice && bCmd == kiv::StrmPktCmd_AccessData)
        Answer(r);
}

bool UnitModel::Busy() const
{
    return m_bStreaming || !m_queue.empty() || m_world.Now() < m_writeBusyUntilUs;
}

void UnitModel::Receive(const Bytes &d)
{
    if (d.size() < static_cast<size_t>(kiv::kStrmDataOffset) || d[0] != kiv::kSignature ||
        d[4] != kiv::PktType_StrmDrv)
        return;
    const kiv::StrmDrvPkt rec = kiv::ReadStrmDrvPkt(d.data(), static_cast<int>(d.size()));
    const uint8_t *data = d.data() + kiv::kStrmDataOffset;
    const int dataLen = static_cast<int>(d.size()) - kiv::kStrmDataOffset;
    switch (rec.bCmd) {
    case kiv::StrmPktCmd_Status:
        OnStatus();
        break;
    case kiv::StrmPktCmd_AccessData:
        OnAccess(rec, data, dataLen);
        break;
    case kiv::StrmPktCmd_Cancel:
        m_bStreaming = false;
        m_queue.clear();
        ++m_epoch;
        Result(kiv::StrmPktCmd_Cancel, {}, 0);
        break;
    default:
        break;
    }
}

// A busy unit says 3 for half of every second; otherwise 2 while it works, 1
// when it has no request in hand.
void UnitModel::OnStatus()
{
    kiv::StrmDrvPkt r{};
    r.bCmd = kiv::StrmPktCmd_Status;
    r.bAccess = Busy() ? 2 : 1;
    if (m_cfg.extra == Extra::Busy && (m_world.Now() / 500000) % 2 == 0)
        r.bAccess = 3;
    Answer(r);
}

void UnitModel::OnAccess(const kiv::StrmDrvPkt &rec, const uint8_t *data, int dataLen)
{
    if (rec.bAccess == StrmPktAccess_SummaryMap) {
        const auto map = SummaryMap();
        kiv::StrmDrvPkt r{};
        r.bCmd = kiv::StrmPktCmd_SummaryMap;
        Answer(r, reinterpret_cast<const uint8_t *>(map.data()),
               static_cast<int>(map.size() * sizeof(kiv::MapSumElRec)));
        return;
    }
    if (rec.bAccess == StrmPktAccess_Write) {
        OnWrite(rec, data, dataLen);
        return;
    }
    const Stream s{rec.qLba, rec.qCount, rec.wUnitSize};
    if (m_cfg.serve == Serve::Queue && m_bStreaming) {
        m_queue.push_back(s);
        return;
    }
    m_stream = s;
    m_bStreaming = true;
    const uint64_t epoch = ++m_epoch;
    m_world.At(m_world.Now() + m_cfg.gapUs, [this, epoch] { StreamStep(epoch); });
}

bool UnitModel::Refused(uint16_t unitSize, int64_t lba, int64_t count) const
{
    return m_cfg.extra == Extra::RefusesRange && unitSize == 512 &&
           lba < m_cfg.badLba + m_cfg.badCount && m_cfg.badLba < lba + count;
}

void UnitModel::OnWrite(const kiv::StrmDrvPkt &rec, const uint8_t *data, int dataLen)
{
    if ((rec.wFlags & kiv::kFlagRepeat) == 0)
        m_firstChunk = rec;
    uint16_t result = 0;
    const int64_t units = Units(rec.wUnitSize);
    if ((rec.wUnitSize != 512 && rec.wUnitSize != 1) || rec.qCount < 0 || rec.qLba < 0 ||
        rec.qLba + rec.qCount > units || rec.qCount * rec.wUnitSize > dataLen)
        result = 9;
    else if (Refused(rec.wUnitSize, rec.qLba, rec.qCount))
        result = kBadResult;
    if (result == 0)
        std::memcpy(Space(rec.wUnitSize).data() + rec.qLba * rec.wUnitSize, data,
                    static_cast<size_t>(rec.qCount * rec.wUnitSize));
    m_writeBusyUntilUs = m_world.Now() + m_cfg.writeBusyUs;
    kiv::StrmDrvPkt ack = rec;
    switch (m_cfg.ack) {
    case AckForm::Echo:
        break;
    case AckForm::Next:
        ack.qLba = rec.qLba + rec.qCount;
        ack.qCount = ack.qLba - m_firstChunk.qLba;
        break;
    case AckForm::First:
        ack.qLba = m_firstChunk.qLba;
        ack.qCount = m_firstChunk.qCount;
        break;
    case AckForm::Zero:
        ack.qLba = 0;
        ack.qCount = 0;
        break;
    }
    Result(kiv::StrmPktCmd_AccessData, ack, result);
}

void UnitModel::StartNext()
{
    m_bStreaming = false;
    if (m_queue.empty())
        return;
    m_stream = m_queue.front();
    m_queue.pop_front();
    m_bStreaming = true;
    const uint64_t epoch = ++m_epoch;
    m_world.At(m_world.Now() + m_cfg.gapUs, [this, epoch] { StreamStep(epoch); });
}

// One datagram of the stream, or its end: the result, 0 once every unit went
// out, the refusal's code where the stream reached a refused range, 9 where
// it reached the end of the space.
void UnitModel::StreamStep(uint64_t epoch)
{
    if (epoch != m_epoch || !m_bStreaming)
        return;
    Stream &s = m_stream;
    const int64_t units = Units(s.unitSize);
    uint16_t end = 0;
    bool bEnd = s.count <= 0;
    if (!bEnd && (s.lba < 0 || s.lba >= units)) {
        end = 9;
        bEnd = true;
    } else if (!bEnd && Refused(s.unitSize, s.lba, 1)) {
        end = kBadResult;
        bEnd = true;
    }
    if (bEnd) {
        Result(kiv::StrmPktCmd_AccessData, {}, end);
        StartNext();
        return;
    }
    int64_t n = std::min({UnitsPerDatagram(s.unitSize), s.count, units - s.lba});
    for (int64_t i = 1; i < n; ++i)
        if (Refused(s.unitSize, s.lba + i, 1))
            n = i;
    kiv::StrmDrvPkt r{};
    r.bCmd = kiv::StrmPktCmd_Data;
    r.qLba = s.lba;
    r.qCount = n;
    r.wUnitSize = s.unitSize;
    r.abUnitStatus[0] = 0xE0;
    r.abUnitStatus[1] = 0xE0;
    Answer(r, Space(s.unitSize).data() + s.lba * s.unitSize, static_cast<int>(n * s.unitSize),
           false);
    s.lba += n;
    s.count -= n;
    m_world.At(m_world.Now() + m_cfg.gapUs, [this, epoch] { StreamStep(epoch); });
}

} // namespace sim
