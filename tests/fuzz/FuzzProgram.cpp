// SPDX-License-Identifier: Apache-2.0
#include "FuzzProgram.h"

#include "platform/Event.h"
#include "protocol/Protocol.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kivfuzz
{
namespace
{

// The value is in network order as a little-endian machine holds it: its bytes in memory are 7F 00
// 00 02. It goes into sin_addr as it stands, while ports pass through HostToNet16.
constexpr uint32_t kUnitAddrNet = 0x0200007F; // 127.0.0.2
constexpr size_t kWriteBufferBytes = size_t{64} * 1024;
// Write data live in the host's buffer for as long as the operation runs;
// the program's buffer outlives every stream object.
uint8_t g_abWriteData[kWriteBufferBytes];

[[noreturn]] void Broken()
{
    __builtin_trap();
}

// Reads the program's bytes; past the end every read gives 0.
class Reader
{
  public:
    Reader(const uint8_t *p, size_t n) : m_p(p), m_n(n) {}
    bool Done() const { return m_i >= m_n; }
    uint8_t Byte() { return m_i < m_n ? m_p[m_i++] : 0; }
    uint16_t Word()
    {
        // The low byte is read in a statement of its own because C++ does not fix the order in
        // which the two operands of | are evaluated. The bytes 34 12 give 0x1234.
        const uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | (Byte() << 8));
    }
    uint32_t Long()
    {
        const uint32_t lo = Word();
        return lo | (static_cast<uint32_t>(Word()) << 16);
    }
    // Up to n bytes into a cleared receive buffer; returns the count taken.
    int Bytes(uint8_t *out, size_t n)
    {
        const size_t take = std::min(n, m_n - std::min(m_i, m_n));
        std::memcpy(out, m_p + m_i, take);
        m_i += take;
        return static_cast<int>(take);
    }

  private:
    const uint8_t *m_p;
    size_t m_n;
    size_t m_i = 0;
};

// Every send is checked: never longer than the largest request.
int32_t SendHook(void *, const uint8_t *pData, int nLen, const plat::SockAddrIn &)
{
    // The length is tested before pData[0] is read, and a failed test traps at once, while the
    // input that led to the send is still the running one.
    if (nLen < kiv::kStrmDataOffset || nLen > kiv::kMaxRequestSize || pData[0] != kiv::kSignature)
        Broken();
    return 0;
}

void TraceSink(const char *, size_t, void *) {}

uint16_t UnitSizeOf(uint8_t b)
{
    // The size 0 is there on purpose, to reach the handling of an impossible unit size. A zero
    // byte, and so an exhausted input, selects 512.
    static const uint16_t kSizes[] = {512, 1, 0, 4096, 520, 2};
    return kSizes[b % (sizeof kSizes / sizeof kSizes[0])];
}

void Access(CKivDataStrm &s, Reader &r)
{
    const uint8_t kind = r.Byte();
    // The cast to int16_t makes negative positions and counts reachable from two bytes: FF FF
    // gives -1. The range is -32768 to 32767, so the product with a unit size below cannot
    // overflow 64 bits.
    const int64_t lba = static_cast<int16_t>(r.Word());
    const int64_t count = static_cast<int16_t>(r.Word());
    const uint16_t unitSize = UnitSizeOf(r.Byte());
    const uint8_t flags = r.Byte();
    // A write passes data only as far as the host's buffer reaches: a
    // longer count would be the host's fault, not the library's.
    const bool write = (kind & 7) == StrmPktAccess_Write || (flags & 1) != 0;
    const void *pData = nullptr;
    // 128 units of 512 bytes fill the 65536 bytes exactly and keep the pointer; 129 units pass
    // null. A negative count also meets the condition and keeps the pointer.
    if (write && unitSize != 0 && count * unitSize <= static_cast<int64_t>(kWriteBufferBytes))
        pData = g_abWriteData;
    s.AccessData(kind & 7, flags, lba, count, static_cast<uint16_t>(flags << 8), kind, unitSize,
                 pData);
}

void Datagram(CKivDataStrm &s, Reader &r)
{
    plat::SockAddrIn from{};
    from.sin_family = plat::kAfInet;
    const uint8_t a = r.Byte();
    from.sin_addr = a < kFromSelected ? kUnitAddrNet : r.Long();
    const uint8_t p = r.Byte();
    from.sin_port = plat::HostToNet16(p < kFromUnitPort ? kiv::KIV_PORT_UNIT : r.Word());
    uint8_t abBuf[kiv::kRecvBufferSize] = {};
    const uint16_t len = r.Word();
    // A length above the buffer is cut to the buffer, and the bytes beyond it stay in the program,
    // where they are read as the next steps. A length beyond the end of the input gives only what
    // is left.
    const int n = r.Bytes(abBuf, std::min<size_t>(len, sizeof abBuf));
    if (n > 0)
        KivDataStrmTestSeam::HandleDatagram(s, abBuf, n, from);
}

void StrmDrv(CKivDataStrm &s, Reader &r)
{
    // The handler gets no length, so the buffer is cleared first: whatever the step does not
    // supply reads as zero. Unlike Datagram, a step with no bytes still calls the handler.
    uint8_t abBuf[kiv::kRecvBufferSize] = {};
    const uint16_t len = r.Word();
    r.Bytes(abBuf, std::min<size_t>(len, sizeof abBuf));
    KivDataStrmTestSeam::HandleStrmDrvPkt(s, abBuf);
}

// A complete block: units that fit, one unit size, data that can be read.
uint32_t CheckBlock(const KivDataBlock &b)
{
    // The unit size is tested before it divides, so a size of 0 traps here and not in the
    // division.
    if (b.qUnitCount < 1 || b.dwUnitSize < 1 ||
        b.qUnitCount > static_cast<int64_t>(KIV_BLOCK_DATA_SIZE / b.dwUnitSize))
        Broken();
    uint32_t sum = 0;
    const size_t bytes = static_cast<size_t>(b.qUnitCount) * b.dwUnitSize;
    // One byte in every 512 and the last byte are read, enough to touch the whole extent cheaply.
    // For 1000 units of 1 byte these are offsets 0, 512 and 999.
    for (size_t i = 0; i < bytes; i += 512)
        sum += b.abData[i];
    return sum + b.abData[bytes - 1];
}

void Drain(CKivDataStrm &s, uint8_t how)
{
    if (how % 4 == 3) {
        s.RemoveAllBlocks();
        return;
    }
    // A remainder of 0 takes one block; 1 and 2 take up to KIV_MAX_BLOCKS, which also bounds the
    // loop should the queue never run empty. Each block is checked before its removal, since b
    // points to the queue's first block.
    for (int i = 0; i < (how % 4 == 0 ? 1 : KIV_MAX_BLOCKS); ++i) {
        const KivDataBlock *b = s.GetFirstBlock();
        if (b == nullptr)
            return;
        CheckBlock(*b);
        s.RemoveFirstBlock();
    }
}

void ReadMap(const CKivDataStrm &s)
{
    const kiv::MapSumElRec *m = s.GetMapSumElArray();
    if (m == nullptr)
        return;
    // The bound is inclusive because a full array of kMaxMapSumEls entries has its terminator at
    // index kMaxMapSumEls.
    for (int i = 0; i <= kiv::kMaxMapSumEls; ++i)
        if (m[i].qValue == 0)
            return;
    Broken(); // no terminator within the most a response can hold
}

void Timer(CKivDataStrm &s)
{
    KivDataStrmTestSeam::PollDeadlineMs(s).store(0);
    KivDataStrmTestSeam::ResendDeadlineMs(s).store(0);
    // Only a deadline above 0 is moved into the past; any other value stays as the stream left it.
    if (KivDataStrmTestSeam::BusyResendDeadlineUs(s).load() > 0)
        KivDataStrmTestSeam::BusyResendDeadlineUs(s).store(0);
    KivDataStrmTestSeam::TimerStep(s);
}

std::vector<uint8_t> DataDatagram(int64_t lba, int64_t count)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Data;
    rec.qLba = lba;
    rec.qCount = count;
    rec.wUnitSize = 512;
    std::vector<uint8_t> d(kiv::kStrmDataOffset + count * 512, 0x3C);
    // The payload already lies in its place behind the header, so source and destination are the
    // same buffer. Two units make 1024 bytes of 0x3C.
    kiv::BuildStrmDrvDatagram(d.data(), rec, d.data() + kiv::kStrmDataOffset,
                              static_cast<int>(count * 512));
    return d;
}

void Feed(CKivDataStrm &s, const std::vector<uint8_t> &d)
{
    uint8_t abBuf[kiv::kRecvBufferSize] = {};
    std::memcpy(abBuf, d.data(), std::min(d.size(), sizeof abBuf));
    KivDataStrmTestSeam::HandleStrmDrvPkt(s, abBuf);
}

// The ranges here are a contract with the seed writer, whose datagrams name the same units: a read
// of 8 units from 100, a write of 6 from 100. Change one side and the seeds no longer match their
// operation. kStartReading stores units 100 and 101, so 102 comes next.
void Start(CKivDataStrm &s, uint8_t state)
{
    switch (state % kStartCount) {
    case kStartRead:
        s.AccessData(1, 0, 100, 8, 0, 0, 512, nullptr);
        break;
    case kStartWrite512:
        s.AccessData(StrmPktAccess_Write, 0, 100, 6, 0, 0, 512, g_abWriteData);
        break;
    case kStartWrite1:
        s.AccessData(StrmPktAccess_Write, 0, 100, 2500, 0, 0, 1, g_abWriteData);
        break;
    case kStartSummaryMap:
        s.AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr);
        break;
    case kStartReading:
        s.AccessData(1, 0, 100, 8, 0, 0, 512, nullptr);
        Feed(s, DataDatagram(100, 2));
        break;
    case kStartAllReceived:
        s.AccessData(1, 0, 100, 4, 0, 0, 512, nullptr);
        Feed(s, DataDatagram(100, 2));
        Feed(s, DataDatagram(102, 2));
        break;
    default:
        break;
    }
}

void CheckQueue(CKivDataStrm &s)
{
    const int32_t n = s.GetNumberOfBlocks();
    // The count and the first block must agree: a count of 0 exactly when there is no first block.
    // The drain that follows then checks the blocks themselves.
    if (n < 0 || (n == 0) != (s.GetFirstBlock() == nullptr))
        Broken();
    Drain(s, 1);
}

} // namespace

// The hook, the unit's address and the event are set before Start, because its requests may
// already use them. The first byte picks the state, then each step byte picks a handler that reads
// its own operands from the same Reader. An empty input runs as an idle stream with no steps, and
// the closing checks still apply.
void RunProgram(const uint8_t *data, size_t size)
{
    static const bool once = [] {
        TraceSetSink(&TraceSink, nullptr);
        return true;
    }();
    (void)once;
    auto s = std::make_unique<CKivDataStrm>();
    KivDataStrmTestSeam::SendHook(*s) = &SendHook;
    plat::SockAddrIn unit{};
    unit.sin_family = plat::kAfInet;
    unit.sin_port = plat::HostToNet16(kiv::KIV_PORT_UNIT);
    unit.sin_addr = kUnitAddrNet;
    KivDataStrmTestSeam::UnitAddr(*s).Store(unit);
    KivDataStrmTestSeam::StatusEvent(*s).store(plat::EventCreate());

    Reader r(data, size);
    Start(*s, r.Byte());
    // The cap bounds the time one input can take, as a step such as a cancel costs a single byte.
    for (int steps = 0; steps < 4096 && !r.Done(); ++steps) {
        switch (r.Byte() % kStepCount) {
        case kStepDatagram:
            Datagram(*s, r);
            break;
        case kStepStrmDrv:
            StrmDrv(*s, r);
            break;
        case kStepAccess:
            Access(*s, r);
            break;
        case kStepCancel:
            s->CancelCurrentOperation();
            break;
        case kStepTimer:
            Timer(*s);
            break;
        case kStepDrain:
            Drain(*s, r.Byte());
            break;
        case kStepMap:
            ReadMap(*s);
            break;
        default:
            s->GetStatus();
            s->WaitForStatusChange(0);
            break;
        }
    }
    CheckQueue(*s);
    ReadMap(*s);
    // The exchange takes the handle out of the stream before it is closed, so the stream's
    // destructor, which runs after this, cannot find a closed handle.
    plat::EventClose(KivDataStrmTestSeam::StatusEvent(*s).exchange(plat::kNoEvent));
}

// The layout must match what Datagram reads. The length has two bytes, low first, so a datagram of
// 40 bytes is written as 40, 0; a size above 65535 would lose its upper bits.
void AppendDatagram(std::vector<uint8_t> &prog, const std::vector<uint8_t> &dgram)
{
    prog.push_back(kStepDatagram);
    prog.push_back(0); // the selected unit
    prog.push_back(0); // the unit port
    prog.push_back(static_cast<uint8_t>(dgram.size()));
    prog.push_back(static_cast<uint8_t>(dgram.size() >> 8));
    prog.insert(prog.end(), dgram.begin(), dgram.end());
}

// There are no address and port bytes here, since StrmDrv reads the length straight after the step
// byte.
void AppendStrmDrv(std::vector<uint8_t> &prog, const std::vector<uint8_t> &dgram)
{
    prog.push_back(kStepStrmDrv);
    prog.push_back(static_cast<uint8_t>(dgram.size()));
    prog.push_back(static_cast<uint8_t>(dgram.size() >> 8));
    prog.insert(prog.end(), dgram.begin(), dgram.end());
}

} // namespace kivfuzz
