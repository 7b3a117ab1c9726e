// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the access engine with addresses and counts across the whole
// 64-bit range. Each input is a program for one stream object (no socket,
// no threads): accesses with any LBA and count, acknowledgements that echo
// the chunk, name another or name nothing, read data at any address, status
// reports, timer turns, cancels and drains. Every write datagram is checked
// as it is sent: it comes from a host buffer, at the place of its LBA in
// it, inside the write's run, and carries exactly the buffer's bytes for its
// units. Every block read is checked too: each unit holds what the unit
// sent for that unit's address.
//
// And what success means: after every operation that ends with 0, the
// unit's bytes equal the host's. A read that ends so has handed the host
// every one of its units. A write that ends so has been stored whole by the
// unit, with this write's bytes (each write's bytes are its own, so that a
// unit that still holds an earlier write's units shows). The write check
// needs a unit that answers only what it heard: the program's first byte
// chooses one (1 to 4, one form of answer each) or the unit that answers
// anything (0), as the steps said before. That unit hears a chunk only when
// a step delivers it (any chunk sent, again or never, in any order), and
// answers for any chunk it heard, an earlier write's too, late and more than
// once: the network's faults and the stale answers they leave. Only where a
// late answer of an earlier write carries exactly the fields of one of this
// write's own answers does the write's end prove nothing: nothing in it
// tells the two apart.
#include "platform/Event.h"
#include "protocol/Protocol.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace
{

constexpr size_t kHostBufferBytes = size_t{16} * 1024;
constexpr int kMaxAccesses = 32;
constexpr int kMaxSteps = 2048;
constexpr uint32_t kUnitAddrNet = 0x0200007F; // 127.0.0.2

[[noreturn]] void Broken(const char *why)
{
    std::fprintf(stderr, "wide access target: %s\n", why);
    __builtin_trap();
}

uint8_t Mix(uint64_t lba, uint32_t offset, uint64_t salt)
{
    uint64_t x = (lba ^ salt) * 0x9E3779B97F4A7C15ull + offset * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x * 0x94D049BB133111EBull >> 56);
}
// Byte `offset` of unit `lba` in the host's write buffer number `salt`, and
// as the unit sends it in read data.
uint8_t WriteByte(uint64_t lba, uint32_t offset, uint64_t salt)
{
    return Mix(lba, offset, 0x57 + (salt << 8));
}
uint8_t ReadByte(uint64_t lba, uint32_t offset)
{
    return Mix(lba, offset, 0x52);
}

// One host buffer per access: filled for its first LBA, kept unchanged
// until the program ends, as the library may read it until then.
struct HostBuffer {
    std::vector<uint8_t> bytes;
    uint64_t lba;
    int64_t count;
    uint16_t unitSize;
    uint32_t salt;               // its own bytes: 1 for the first buffer, and so on
    int64_t firstChunkUnits = 0; // once its first chunk went out
};

// What a unit that answers only what it heard puts into an acknowledgement.
enum class Answers { Any, Echo, NextAndDone, FirstChunk, Zeros };

// A write chunk as it left the host.
struct Chunk {
    const HostBuffer *write;
    uint64_t lba;
    int64_t count;
};

// The operation the host started last, while it may still end.
struct Running {
    enum class Kind { None, Read, Write } kind = Kind::None;
    uint64_t lba = 0;
    int64_t count = 0;
    uint16_t unitSize = 512;
    const HostBuffer *write = nullptr;
    std::map<uint64_t, uint64_t> got; // a read's units handed over: [first, end) offsets
    // A late answer of an earlier write came with the very fields that this
    // unit gives for one of this write's chunks: no host can tell the two
    // apart by what they carry, so the write's end proves nothing here.
    bool lookalike = false;
};

class Reader
{
  public:
    Reader(const uint8_t *p, size_t n) : m_p(p), m_n(n) {}
    bool Done() const { return m_i >= m_n; }
    uint8_t Byte() { return m_i < m_n ? m_p[m_i++] : 0; }
    uint64_t Quad()
    {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k)
            v |= static_cast<uint64_t>(Byte()) << (8 * k);
        return v;
    }

  private:
    const uint8_t *m_p;
    size_t m_n;
    size_t m_i = 0;
};

struct Program {
    CKivDataStrm s;
    std::vector<std::unique_ptr<HostBuffer>> buffers;
    int accesses = 0;
    Answers answers = Answers::Any;
    std::vector<Chunk> sent;  // every chunk sent, in order
    std::vector<Chunk> heard; // every chunk the unit heard, in order
    // The unit's storage: which write's bytes each unit holds, by unit size
    // and LBA.
    std::map<std::pair<uint16_t, uint64_t>, uint32_t> stored;
    Running running;

    Program()
    {
        KivDataStrmTestSeam::SendHook(s) = &Program::Hook;
        KivDataStrmTestSeam::SendHookCtx(s) = this;
        plat::SockAddrIn unit{};
        unit.sin_family = plat::kAfInet;
        unit.sin_port = plat::HostToNet16(kiv::KIV_PORT_UNIT);
        unit.sin_addr = kUnitAddrNet;
        KivDataStrmTestSeam::UnitAddr(s).Store(unit);
        KivDataStrmTestSeam::StatusEvent(s).store(plat::EventCreate());
    }
    ~Program() { plat::EventClose(KivDataStrmTestSeam::StatusEvent(s).exchange(plat::kNoEvent)); }

    const HostBuffer *BufferHolding(const uint8_t *p) const
    {
        for (const auto &b : buffers)
            if (p >= b->bytes.data() && p < b->bytes.data() + b->bytes.size())
                return b.get();
        return nullptr;
    }

    static int32_t Hook(void *ctx, const uint8_t *pData, int nLen, const plat::SockAddrIn &)
    {
        static_cast<Program *>(ctx)->CheckSent(pData, nLen);
        return 0;
    }

    void CheckSent(const uint8_t *pData, int nLen)
    {
        if (nLen < kiv::kStrmDataOffset || nLen > kiv::kMaxRequestSize ||
            pData[0] != kiv::kSignature)
            Broken("a datagram of a length no request has");
        if (nLen == kiv::kStrmDataOffset)
            return;
        const kiv::StrmDrvPkt rec = kiv::ReadStrmDrvPkt(pData, nLen);
        const HostBuffer *b = BufferHolding(KivDataStrmTestSeam::WriteData(s));
        if (rec.bCmd != kiv::StrmPktCmd_AccessData || b == nullptr)
            Broken("write data from outside every host buffer");
        const size_t offset =
            static_cast<size_t>(KivDataStrmTestSeam::WriteData(s) - b->bytes.data());
        const size_t unit = b->unitSize;
        const size_t bytes = static_cast<size_t>(nLen - kiv::kStrmDataOffset);
        if (offset % unit != 0 || rec.wUnitSize != unit)
            Broken("a chunk that does not start at a unit of its buffer");
        if (static_cast<uint64_t>(rec.qLba) - b->lba != offset / unit)
            Broken("a chunk whose LBA is not its place in the host buffer");
        if (rec.qCount < 1 || static_cast<uint64_t>(rec.qCount) * unit != bytes)
            Broken("a chunk whose count does not match its data");
        if (offset / unit + static_cast<uint64_t>(rec.qCount) > static_cast<uint64_t>(b->count))
            Broken("a chunk beyond the write's run");
        for (size_t i = 0; i < bytes; ++i) {
            const uint64_t lba = static_cast<uint64_t>(rec.qLba) + i / unit;
            if (pData[kiv::kStrmDataOffset + i] !=
                WriteByte(lba, static_cast<uint32_t>(i % unit), b->salt))
                Broken("a chunk that does not carry the host's bytes for its LBA");
        }
        HostBuffer *own = const_cast<HostBuffer *>(b);
        if (offset == 0 && own->firstChunkUnits == 0)
            own->firstChunkUnits = rec.qCount;
        sent.push_back({b, static_cast<uint64_t>(rec.qLba), rec.qCount});
    }

    // The oracle, after every step: an operation that has ended with 0 has
    // left the unit's bytes and the host's equal.
    void CheckEnded()
    {
        if (running.kind == Running::Kind::None || s.GetStatus() == KIV_STATUS_IN_PROGRESS)
            return;
        const int32_t result = s.GetStatus();
        if (result == 0 && running.kind == Running::Kind::Read) {
            DrainAndCheck();
            uint64_t units = 0;
            for (const auto &[from, to] : running.got)
                units += to - from;
            if (units != static_cast<uint64_t>(running.count))
                Broken("a read that ended with 0 without all of its units");
        }
        if (result == 0 && running.kind == Running::Kind::Write && answers != Answers::Any &&
            !running.lookalike) {
            for (int64_t i = 0; i < running.count; ++i) {
                const auto at = stored.find({running.unitSize, running.lba + uint64_t(i)});
                if (at == stored.end() || at->second != running.write->salt)
                    Broken("a write that ended with 0 while the unit lacks some of its units");
            }
        }
        running = Running();
    }

    // A read's units that reach the host, counted once each.
    void NoteRead(const KivDataBlock &b)
    {
        if (running.kind != Running::Kind::Read || b.dwUnitSize != running.unitSize)
            return;
        // Offsets in the read, modulo 2^64 as the addresses wrap: the
        // block's units are one run of offsets, or two where they wrap.
        const uint64_t first = static_cast<uint64_t>(b.qStartLba) - running.lba;
        const uint64_t units = static_cast<uint64_t>(b.qUnitCount);
        const uint64_t last = first + (units - 1);
        if (last >= first) {
            AddGot(first, last);
        } else {
            AddGot(first, UINT64_MAX);
            AddGot(0, last);
        }
    }

    // Adds offsets [from, last], as far as they lie in the read, to the runs.
    void AddGot(uint64_t from, uint64_t last)
    {
        const uint64_t n = static_cast<uint64_t>(running.count);
        if (from >= n)
            return;
        uint64_t to = std::min(last, n - 1) + 1;
        auto it = running.got.upper_bound(from);
        if (it != running.got.begin() && std::prev(it)->second >= from) {
            --it;
            from = it->first;
            to = std::max(to, it->second);
            it = running.got.erase(it);
        }
        while (it != running.got.end() && it->first <= to) {
            to = std::max(to, it->second);
            it = running.got.erase(it);
        }
        running.got[from] = to;
    }

    void Feed(const kiv::StrmDrvPkt &rec, const std::vector<uint8_t> &payload = {})
    {
        uint8_t buf[kiv::kRecvBufferSize] = {};
        kiv::BuildStrmDrvDatagram(buf, rec, payload.data(), static_cast<int>(payload.size()));
        KivDataStrmTestSeam::HandleStrmDrvPkt(s, buf);
    }

    void Access(Reader &r)
    {
        const uint8_t kind = r.Byte();
        const uint64_t lba = r.Quad();
        int64_t count = static_cast<int64_t>(r.Quad());
        const uint16_t unitSize = (r.Byte() & 1) != 0 ? 1 : 512;
        const uint8_t flags = r.Byte();
        if (accesses++ >= kMaxAccesses)
            return;
        CheckEnded();
        const int32_t access = kind % 3 == 0 ? 1 : kind % 3 == 1 ? StrmPktAccess_Write : 6;
        const void *pData = nullptr;
        if (access == StrmPktAccess_Write && (flags & 1) == 0) {
            // A positive count fits the host's buffer (a longer one would be
            // the host's fault); zero and negative counts stay as they come.
            const int64_t units = static_cast<int64_t>(kHostBufferBytes / unitSize);
            if (count > 0)
                count = 1 + (count - 1) % units;
            auto b = std::make_unique<HostBuffer>();
            b->lba = lba;
            b->count = count;
            b->unitSize = unitSize;
            b->salt = static_cast<uint32_t>(buffers.size() + 1);
            b->bytes.resize(kHostBufferBytes);
            for (size_t i = 0; i < b->bytes.size(); ++i)
                b->bytes[i] =
                    WriteByte(lba + i / unitSize, static_cast<uint32_t>(i % unitSize), b->salt);
            pData = b->bytes.data();
            buffers.push_back(std::move(b));
        }
        const int32_t r0 =
            s.AccessData(access, 0, static_cast<int64_t>(lba), count, flags, 0, unitSize, pData);
        running = Running();
        if (r0 == 0 && count > 0 && access != 6 && (access == 1 || pData != nullptr)) {
            running.kind = access == 1 ? Running::Kind::Read : Running::Kind::Write;
            running.lba = lba;
            running.count = count;
            running.unitSize = unitSize;
            running.write = access == 1 ? nullptr : buffers.back().get();
        }
    }

    // The network hands the unit one of the chunks sent: the last one, or
    // one sent before (again, late, out of order). The unit stores it.
    void Deliver(Reader &r)
    {
        const uint8_t back = r.Byte();
        if (sent.empty())
            return;
        const Chunk c = sent[sent.size() - 1 - back % sent.size()];
        for (int64_t i = 0; i < c.count; ++i)
            stored[{c.write->unitSize, c.lba + uint64_t(i)}] = c.write->salt;
        heard.push_back(c);
    }

    // The unit answers for a chunk it heard (the last, or an earlier one:
    // a late or repeated answer), in its own form.
    void AnswerHeard(Reader &r)
    {
        const uint8_t how = r.Byte();
        const uint8_t back = r.Byte();
        if (heard.empty())
            return;
        const Chunk c = heard[heard.size() - 1 - back % heard.size()];
        kiv::StrmDrvPkt rec = AnswerFor(c);
        rec.wResult = (how & 0x10) != 0 ? r.Byte() : 0;
        if (running.kind == Running::Kind::Write && c.write != running.write) {
            for (const Chunk &own : sent) {
                const kiv::StrmDrvPkt a = AnswerFor(own);
                running.lookalike =
                    running.lookalike ||
                    (own.write == running.write && a.qLba == rec.qLba && a.qCount == rec.qCount);
            }
        }
        Feed(rec);
    }

    // The unit's answer to chunk `c`, in its form, with result 0.
    kiv::StrmDrvPkt AnswerFor(const Chunk &c) const
    {
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_AccessData;
        const uint64_t end = c.lba + static_cast<uint64_t>(c.count);
        switch (answers) {
        case Answers::Echo:
            rec.qLba = static_cast<int64_t>(c.lba);
            rec.qCount = c.count;
            break;
        case Answers::NextAndDone:
            rec.qLba = static_cast<int64_t>(end);
            rec.qCount = static_cast<int64_t>(end - c.write->lba);
            break;
        case Answers::FirstChunk:
            rec.qLba = static_cast<int64_t>(c.write->lba);
            rec.qCount = c.write->firstChunkUnits;
            break;
        default:
            break; // zeros
        }
        return rec;
    }

    void Acknowledge(Reader &r)
    {
        const uint8_t how = r.Byte();
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_AccessData;
        rec.wResult = (how & 0x10) != 0 ? r.Byte() : 0;
        switch (how % 4) {
        case 0: // the chunk in flight, echoed
            rec.qLba = KivDataStrmTestSeam::Request(s).qLba;
            rec.qCount = KivDataStrmTestSeam::Request(s).qCount;
            break;
        case 1: // a unit that leaves the fields zero
            break;
        case 2: // an earlier chunk
            rec.qLba = static_cast<int64_t>(
                static_cast<uint64_t>(KivDataStrmTestSeam::Request(s).qLba) - r.Byte());
            rec.qCount = KivDataStrmTestSeam::Request(s).qCount;
            break;
        default:
            rec.qLba = static_cast<int64_t>(r.Quad());
            rec.qCount = static_cast<int64_t>(r.Quad());
            break;
        }
        Feed(rec);
    }

    void Data(Reader &r)
    {
        const uint8_t mode = r.Byte();
        const uint16_t unitSize = (mode & 0x80) != 0 ? 1 : 512;
        uint64_t lba = static_cast<uint64_t>(KivDataStrmTestSeam::Request(s).qLba);
        switch (mode % 4) {
        case 1:
            lba = r.Quad();
            break;
        case 2:
            lba += static_cast<int8_t>(r.Byte());
            break;
        case 3:
            lba = static_cast<uint64_t>(KivDataStrmTestSeam::ExpectedLba(s));
            break;
        default:
            break;
        }
        const int64_t most = std::min<int64_t>(kiv::kMaxStrmData / unitSize, 1024);
        const int64_t count = 1 + r.Byte() % most;
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_Data;
        rec.qLba = static_cast<int64_t>(lba);
        rec.qCount = count;
        rec.wUnitSize = unitSize;
        std::vector<uint8_t> payload(static_cast<size_t>(count) * unitSize);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = ReadByte(lba + i / unitSize, static_cast<uint32_t>(i % unitSize));
        Feed(rec, payload);
    }

    void Status(Reader &r)
    {
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_Status;
        rec.bAccess = r.Byte() % 4;
        Feed(rec);
    }

    void Timer()
    {
        KivDataStrmTestSeam::PollDeadlineMs(s).store(0);
        KivDataStrmTestSeam::ResendDeadlineMs(s).store(0);
        if (KivDataStrmTestSeam::BusyResendDeadlineUs(s).load() > 0)
            KivDataStrmTestSeam::BusyResendDeadlineUs(s).store(0);
        KivDataStrmTestSeam::TimerStep(s);
    }

    void DrainAndCheck()
    {
        while (const KivDataBlock *b = s.GetFirstBlock()) {
            const uint32_t unit = b->dwUnitSize;
            if ((unit != 512 && unit != 1) || b->qUnitCount < 1 ||
                b->qUnitCount > static_cast<int64_t>(KIV_BLOCK_DATA_SIZE / unit))
                Broken("a block that does not hold its units");
            const size_t bytes = static_cast<size_t>(b->qUnitCount) * unit;
            for (size_t i = 0; i < bytes; ++i) {
                const uint64_t lba = static_cast<uint64_t>(b->qStartLba) + i / unit;
                if (b->abData[i] != ReadByte(lba, static_cast<uint32_t>(i % unit)))
                    Broken("a block unit that does not hold the unit's bytes for its LBA");
            }
            NoteRead(*b);
            s.RemoveFirstBlock();
        }
    }

    void Run(Reader &r)
    {
        answers = static_cast<Answers>(r.Byte() % 5);
        const bool heardOnly = answers != Answers::Any;
        for (int steps = 0; steps < kMaxSteps && !r.Done(); ++steps) {
            switch (r.Byte() % 8) {
            case 0:
                Access(r);
                break;
            case 1:
                if (heardOnly)
                    AnswerHeard(r);
                else
                    Acknowledge(r);
                break;
            case 2:
                Data(r);
                break;
            case 3:
                if (heardOnly)
                    Deliver(r);
                else
                    Data(r);
                break;
            case 4:
                Status(r);
                break;
            case 5:
                Timer();
                break;
            case 6:
                s.CancelCurrentOperation();
                break;
            default:
                DrainAndCheck();
                break;
            }
            CheckEnded();
        }
        KivDataStrmTestSeam::Blocks(s).CloseBlock();
        DrainAndCheck();
    }
};

void DropTrace(const char *, size_t, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool once = [] {
        TraceSetSink(&DropTrace, nullptr);
        return true;
    }();
    (void)once;
    Reader r(data, size);
    auto p = std::make_unique<Program>();
    p->Run(r);
    return 0;
}
