// SPDX-License-Identifier: Apache-2.0
// A simulated unit: its store as bytes, the ways real units fill their write
// acknowledgements, restarting or queueing on a new request, status answers,
// answers sent twice, refused ranges. Written here from the protocol's rules,
// not from kivsim or the engine, so that it does not share their mistakes.
#pragma once

#include "EventQueue.h"
#include "Network.h"
#include "SimRandom.h"
#include "SimWire.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim
{

enum class AckFields : uint8_t {
    Echo,  // the chunk's qLba and qCount
    Next,  // qLba + qCount, and the units done since the write's first chunk
    First, // always the write's first chunk's qLba and qCount
    Zero,  // both 0
};

struct UnitKind {
    AckFields ack = AckFields::Echo;
    bool queue = false;  // serves each request whole, in arrival order; else a new one restarts
    bool twice = false;  // every access result goes out twice
    bool busy = false;   // says 3 for stretches, and takes no request then
    bool refuse = false; // some ranges are answered with an error code

    std::string Name() const;
    static bool Parse(const std::string &text, UnitKind *out);
};

// One unit size's storage, with who wrote each unit last and when.
struct Space {
    uint16_t unitSize = 0;
    int64_t units = 0;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> writerOp; // -1: the initial contents
    std::vector<int64_t> writtenAtUs;
    // The contents each unit had before it was written, and until when: a
    // data datagram sent before a write may still come in long after it.
    struct Version {
        int64_t untilUs;
        std::vector<uint8_t> bytes;
    };
    std::map<int64_t, std::vector<Version>> history;

    bool Contains(int64_t lba, int64_t count) const
    {
        return lba >= 0 && count >= 0 && lba <= units && count <= units - lba;
    }
    const uint8_t *Unit(int64_t lba) const { return &bytes[static_cast<size_t>(lba) * unitSize]; }
    // The unit held these bytes at some time from fromUs on.
    bool HeldSince(int64_t lba, const uint8_t *unit, int64_t fromUs) const;
};

struct BadRange {
    uint16_t unitSize;
    int64_t first, count;
    uint16_t code;
    uint8_t unitStatus;
};

class UnitModel
{
  public:
    using Send = std::function<void(Datagram)>;

    UnitModel(EventQueue &queue, const UnitKind &kind, Random rng, Send send);
    void Receive(const Datagram &d);
    void StopFaults() { m_faultsOn = false; }

    const Space *SpaceFor(uint16_t unitSize) const;
    bool Refused(uint16_t unitSize, int64_t lba, int64_t count) const;
    const std::vector<std::pair<uint8_t, int64_t>> &Summary() const { return m_summary; }
    // The second copies a unit that answers twice has sent: each strikes the
    // engine as a duplicated datagram would.
    uint64_t SecondAnswers() const { return m_secondAnswers; }
    // Requests a queueing unit holds, not yet served.
    size_t Held() const { return m_pending.size() + (m_serving ? 1 : 0); }
    // How long a queued request list can keep the unit from a new one.
    static constexpr size_t kQueueCap = 32;
    static constexpr int64_t kBusyMaxUs = 3'000'000;

  private:
    struct Request {
        Record rec;
        std::vector<uint8_t> data;
        int op;
    };
    struct Stream {
        bool active = false;
        uint64_t gen = 0;
        Record request;
        int64_t next = 0, end = 0;
        uint16_t result = 0;
        int op = -1;
    };

    Space *MutableSpace(uint16_t unitSize);
    bool BusyNow() const;
    void Emit(const Record &r, int op, const uint8_t *data = nullptr, size_t len = 0);
    void EmitResult(Record r, uint16_t result, int op);
    void AnswerStatus();
    void Serve(const Request &req);
    void ServeNext();
    void StartRead(const Request &req);
    void StreamStep(uint64_t gen);
    void Write(const Request &req);
    Record AckFor(const Record &chunk);
    const BadRange *BadAt(uint16_t unitSize, int64_t lba, int64_t count) const;

    EventQueue &m_queue;
    UnitKind m_kind;
    Random m_rng;
    Send m_send;
    Space m_sectors, m_bytes;
    std::vector<BadRange> m_bad;
    std::vector<std::pair<uint8_t, int64_t>> m_summary;
    std::vector<std::pair<int64_t, int64_t>> m_busyStretches;
    bool m_faultsOn = true;
    int64_t m_rateUs;      // between two data datagrams
    int64_t m_writeBusyUs; // status 2 for this long after each write chunk
    int64_t m_writeBusyUntilUs = 0;
    Record m_firstChunk;
    Stream m_stream;
    std::deque<Request> m_pending; // a queueing unit's requests not yet served
    bool m_serving = false;
    uint64_t m_secondAnswers = 0;
};

} // namespace sim
