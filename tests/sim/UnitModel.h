// SPDX-License-Identifier: Apache-2.0
// A KIV unit as the simulation plays it: its store, its answers to status,
// access and cancel requests, its read streams, and the ways real units
// differ (what a write acknowledgement carries, whether a new request
// restarts the stream or waits its turn, busy reports, answers sent twice,
// ranges it refuses). Written here from the protocol, not taken from the
// library or from kivsim, so that it cannot share their faults.
#pragma once

#include "World.h"
#include "protocol/Protocol.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace sim
{

enum class AckForm { Echo, Next, First, Zero };
enum class Serve { Restart, Queue };
enum class Extra { None, AnswersTwice, Busy, RefusesRange };

struct UnitConfig {
    AckForm ack = AckForm::Echo;
    Serve serve = Serve::Restart;
    Extra extra = Extra::None;
    int64_t blockUnits = 4096;  // of 512 bytes
    int64_t byteUnits = 262144; // of 1 byte
    int64_t gapUs = 15;         // between the datagrams of a stream
    int64_t writeBusyUs = 2000000;
    // RefusesRange: units of this range (512-byte space) are refused with kBadResult.
    int64_t badLba = 3000;
    int64_t badCount = 4;
};

constexpr uint16_t kBadResult = 7;

class UnitModel
{
  public:
    using Send = std::function<void(const Bytes &, bool bAnswer)>;
    UnitModel(World &world, const UnitConfig &cfg, Send toHost);

    void Receive(const Bytes &d);
    // The store, for the invariants.
    const std::vector<uint8_t> &Store(uint16_t unitSize) const
    {
        return unitSize == 1 ? m_bytes : m_blocks;
    }
    int64_t Units(uint16_t unitSize) const
    {
        return unitSize == 1 ? m_cfg.byteUnits : m_cfg.blockUnits;
    }
    std::vector<kiv::MapSumElRec> SummaryMap() const;

  private:
    struct Stream {
        int64_t lba;
        int64_t count;
        uint16_t unitSize;
    };
    std::vector<uint8_t> &Space(uint16_t unitSize) { return unitSize == 1 ? m_bytes : m_blocks; }
    void Answer(const kiv::StrmDrvPkt &rec, const uint8_t *data = nullptr, int len = 0,
                bool bAnswer = true);
    void Result(uint8_t bCmd, const kiv::StrmDrvPkt &fields, uint16_t wResult);
    void OnStatus();
    void OnAccess(const kiv::StrmDrvPkt &rec, const uint8_t *data, int dataLen);
    void OnWrite(const kiv::StrmDrvPkt &rec, const uint8_t *data, int dataLen);
    void StartNext();
    void StreamStep(uint64_t epoch);
    bool Refused(uint16_t unitSize, int64_t lba, int64_t count) const;
    bool Busy() const;

    World &m_world;
    UnitConfig m_cfg;
    Send m_toHost;
    std::vector<uint8_t> m_blocks;
    std::vector<uint8_t> m_bytes;
    bool m_bStreaming = false;
    Stream m_stream{};
    uint64_t m_epoch = 0; // a stream step of an older stream does nothing
    std::deque<Stream> m_queue;
    int64_t m_writeBusyUntilUs = 0;
    kiv::StrmDrvPkt m_firstChunk{};
};

} // namespace sim
