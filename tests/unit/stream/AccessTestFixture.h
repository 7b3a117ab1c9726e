// SPDX-License-Identifier: Apache-2.0
// A stream object of the test's own, with no socket: every datagram it would
// send is captured, and the unit's datagrams are built by hand and handed to
// the response handler as the receive thread would.
#pragma once

#include "platform/Event.h"
#include "protocol/Protocol.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/TraceCapture.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <utility>
#include <vector>

namespace engtest
{

using RecvBuf = std::array<uint8_t, kiv::kRecvBufferSize>;

// Byte `i` of unit `lba`: every unit differs, so a misplaced unit shows.
inline uint8_t UnitByte(int64_t lba, int i)
{
    return static_cast<uint8_t>(lba * 131 + i * 7 + 1);
}

// A datagram from the unit, followed by zeros up to the receive buffer's end.
inline RecvBuf Datagram(const kiv::StrmDrvPkt &rec, const uint8_t *pData = nullptr, int nData = 0)
{
    RecvBuf buf{};
    kiv::BuildStrmDrvDatagram(buf.data(), rec, pData, nData);
    return buf;
}

inline kiv::StrmDrvPkt Rec(uint8_t bCmd)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = bCmd;
    return rec;
}

// Units lba .. lba+count-1 of the test pattern, as a data datagram.
inline RecvBuf DataPkt(int64_t lba, int64_t count, uint16_t unitSize = 512)
{
    kiv::StrmDrvPkt rec = Rec(kiv::StrmPktCmd_Data);
    rec.qLba = lba;
    rec.qCount = count;
    rec.wUnitSize = unitSize;
    rec.abUnitStatus[0] = static_cast<uint8_t>(lba);
    rec.abUnitStatus[1] = static_cast<uint8_t>(lba + 1);
    std::vector<uint8_t> data(static_cast<size_t>(count * unitSize));
    for (int64_t u = 0; u < count; ++u)
        for (int i = 0; i < unitSize; ++i)
            data[static_cast<size_t>(u * unitSize + i)] = UnitByte(lba + u, i);
    return Datagram(rec, data.data(), static_cast<int>(data.size()));
}

inline RecvBuf StatusPkt(uint8_t status)
{
    kiv::StrmDrvPkt rec = Rec(kiv::StrmPktCmd_Status);
    rec.bAccess = status;
    return Datagram(rec);
}

// An access result; a write acknowledgement echoes its chunk's lba and count.
inline RecvBuf ResultPkt(uint16_t wResult, int64_t lba = 0, int64_t count = 0)
{
    kiv::StrmDrvPkt rec = Rec(kiv::StrmPktCmd_AccessData);
    rec.wResult = wResult;
    rec.qLba = lba;
    rec.qCount = count;
    return Datagram(rec);
}

inline RecvBuf MapPkt(uint16_t wResult, const std::vector<std::pair<uint8_t, int64_t>> &entries)
{
    std::vector<uint8_t> data;
    for (const auto &[bType, qValue] : entries) {
        uint8_t el[kiv::kMapSumElSize];
        kiv::StoreLe64(el, static_cast<uint64_t>(qValue));
        el[8] = bType;
        data.insert(data.end(), el, el + kiv::kMapSumElSize);
    }
    kiv::StrmDrvPkt rec = Rec(kiv::StrmPktCmd_SummaryMap);
    rec.wResult = wResult;
    return Datagram(rec, data.data(), static_cast<int>(data.size()));
}

struct SentDatagram {
    std::vector<uint8_t> bytes;
    plat::SockAddrIn to;
    kiv::StrmDrvPkt Record() const
    {
        return kiv::ReadStrmDrvPkt(bytes.data(), static_cast<int>(bytes.size()));
    }
};

constexpr uint32_t kUnitAddrNet = 0x0200007F; // 127.0.0.2 in network byte order

class EngineTest : public ::testing::Test
{
  protected:
    EngineTest()
    {
        KivDataStrmTestSeam::SendHook(strm) = &Hook;
        KivDataStrmTestSeam::SendHookCtx(strm) = this;
        plat::SockAddrIn unit{};
        unit.sin_family = plat::kAfInet;
        unit.sin_port = plat::HostToNet16(kiv::KIV_PORT_UNIT);
        unit.sin_addr = kUnitAddrNet;
        KivDataStrmTestSeam::UnitAddr(strm).Store(unit);
    }
    ~EngineTest() override
    {
        const plat::EventHandle e = KivDataStrmTestSeam::StatusEvent(strm).exchange(plat::kNoEvent);
        if (e != plat::kNoEvent)
            plat::EventClose(e);
    }

    static int32_t Hook(void *pCtx, const uint8_t *pData, int nLen, const plat::SockAddrIn &to)
    {
        auto *self = static_cast<EngineTest *>(pCtx);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (self->sendError != 0)
            return self->sendError;
        self->m_sent.push_back({std::vector<uint8_t>(pData, pData + nLen), to});
        return 0;
    }

    std::vector<SentDatagram> Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    size_t SentCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent.size();
    }
    void ClearSent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.clear();
    }

    void Feed(const RecvBuf &buf) { KivDataStrmTestSeam::HandleStrmDrvPkt(strm, buf.data()); }

    int32_t Read(int64_t lba, int64_t count, uint16_t unitSize = 512, int32_t kind = 1)
    {
        return strm.AccessData(kind, 0, lba, count, 0, 0, unitSize, nullptr);
    }
    int32_t Write(int64_t lba, int64_t count, uint16_t unitSize, const void *pData,
                  uint16_t wFlags = 0)
    {
        return strm.AccessData(StrmPktAccess_Write, 0, lba, count, wFlags, 0, unitSize, pData);
    }

    void CreateEvent() { KivDataStrmTestSeam::StatusEvent(strm).store(plat::EventCreate()); }

    // Takes every complete block from the queue, checking each against the
    // expected unit counts and every byte against the pattern; returns the
    // units seen.
    int64_t CheckBlocks(int64_t firstLba, const std::vector<int64_t> &unitCounts)
    {
        int64_t lba = firstLba;
        EXPECT_EQ(strm.GetNumberOfBlocks(), static_cast<int32_t>(unitCounts.size()));
        for (int64_t count : unitCounts) {
            const KivDataBlock *b = strm.GetFirstBlock();
            if (b == nullptr) {
                ADD_FAILURE() << "missing block at " << lba;
                break;
            }
            EXPECT_EQ(b->qStartLba, lba);
            EXPECT_EQ(b->qUnitCount, count);
            if (!UnitsMatch(*b)) {
                ADD_FAILURE() << "wrong bytes in the block at " << b->qStartLba;
                break;
            }
            lba += b->qUnitCount;
            strm.RemoveFirstBlock();
        }
        return lba - firstLba;
    }
    static bool UnitsMatch(const KivDataBlock &b)
    {
        for (int64_t u = 0; u < b.qUnitCount; ++u)
            for (uint32_t i = 0; i < b.dwUnitSize; ++i)
                if (b.abData[u * b.dwUnitSize + i] !=
                    UnitByte(b.qStartLba + u, static_cast<int>(i)))
                    return false;
        return true;
    }

    kivtest::TraceCapture trace; // first, so that it outlives the stream's last line
    CKivDataStrm strm;
    int32_t sendError = 0; // set before the sends it should fail

  private:
    std::mutex m_mutex;
    std::vector<SentDatagram> m_sent;
};

} // namespace engtest
