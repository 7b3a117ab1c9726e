// SPDX-License-Identifier: Apache-2.0
#include "Runner.h"

#include "UnitModel.h"
#include "World.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/UnprovenRuns.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace sim
{
namespace
{

// Plays random operations against a stream engine whose clock, sends and received datagrams are
// replaced by a simulated world, and judges each one once it ends. Go picks an operation, starts
// it with AccessData and runs the world until the engine is idle. Meanwhile sent datagrams reach
// the unit model, its answers come back through Deliver, and the timer and host turns reschedule
// themselves. Handed-out blocks and trace text collect in the Runner for the checks, so both must
// be cleared before each operation. The first broken rule ends the case.
constexpr uint32_t kUnitAddr = 0x0200007F; // 127.0.0.2 in network order
constexpr int64_t kQuietUs = 100000;       // between operations: every request has landed

// A copy of one block taken from the engine: CheckRead runs after the operation has ended, when
// the block itself has been removed.
struct Handed {
    int64_t lba;
    int64_t units;
    uint32_t unitSize;
    std::vector<uint8_t> bytes;
};

// One operation as the host starts it.
struct Op {
    enum class Kind { Read, Write, Map } kind = Kind::Read;
    int64_t lba = 0;
    int64_t count = 0;
    uint16_t unitSize = 512;
    std::vector<uint8_t> data;
};

// The order of the members matters: m_unit is built with m_world, and m_strm holds hook contexts
// pointing to m_world and to this Runner, so the engine must be destroyed before the world. A copy
// would keep pointing to the first object, hence the deleted copy operations.
class Runner
{
  public:
    explicit Runner(const SimCase &c)
        : m_case(c), m_world(c.seed), m_unit(m_world, UnitOf(c), [this](const Bytes &d, bool a) {
              m_world.Send(false, d, a, [this](const Bytes &b) { Deliver(b); });
          })
    {
        m_world.SetFaults(FaultsOf(c.mix));
        // The engine reads the world's clock, so its time moves only as the world runs, not with
        // the machine's.
        KivDataStrmTestSeam::ClockHook(m_strm) = [](void *ctx) {
            return static_cast<World *>(ctx)->Now();
        };
        KivDataStrmTestSeam::ClockHookCtx(m_strm) = &m_world;
        KivDataStrmTestSeam::SendHook(m_strm) = &Runner::OnSend;
        KivDataStrmTestSeam::SendHookCtx(m_strm) = this;
        plat::SockAddrIn addr{};
        addr.sin_family = 2;
        addr.sin_port = plat::HostToNet16(kiv::KIV_PORT_UNIT);
        addr.sin_addr = kUnitAddr;
        KivDataStrmTestSeam::UnitAddr(m_strm).Store(addr);
        KivDataStrmTestSeam::Recovery(m_strm).Configure(c.recoveryMs);
        TraceSetSink(&Runner::OnTrace, this);
    }
    // The sink takes no engine handle and holds a bare pointer to this Runner, so it must be
    // cleared before the object goes. Two Runners alive at once would take the sink from each
    // other.
    ~Runner() { TraceSetSink(nullptr, nullptr); }
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    Outcome Go();

  private:
    static UnitConfig UnitOf(const SimCase &c)
    {
        UnitConfig u;
        u.ack = c.ack;
        u.serve = c.serve;
        u.extra = c.extra;
        return u;
    }
    static int32_t OnSend(void *ctx, const uint8_t *p, int n, const plat::SockAddrIn &)
    {
        auto *self = static_cast<Runner *>(ctx);
        // Counted at sending, before the network decides the datagram's fate, so lost requests
        // count too. The length test must come first, since byte 7 exists only from 8 bytes up.
        if (n >= 8 && p[7] == kiv::StrmPktCmd_AccessData)
            ++self->m_requests;
        // The datagram is copied because delivery may come after the engine's buffer has been
        // reused.
        self->m_world.Send(true, Bytes(p, p + n), false,
                           [self](const Bytes &b) { self->m_unit.Receive(b); });
        return 0;
    }
    static void OnTrace(const char *text, size_t len, void *ctx)
    {
        auto *self = static_cast<Runner *>(ctx);
        if (self->m_traceOn)
            self->m_trace.append(text, len);
    }
    void Deliver(const Bytes &d)
    {
        uint8_t buf[kiv::kRecvBufferSize] = {};
        std::memcpy(buf, d.data(), std::min(d.size(), sizeof buf));
        plat::SockAddrIn from{};
        from.sin_family = 2;
        from.sin_port = plat::HostToNet16(kiv::KIV_PORT_UNIT);
        from.sin_addr = kUnitAddr;
        KivDataStrmTestSeam::HandleDatagram(m_strm, buf, static_cast<int>(d.size()), from);
    }
    // Runs one step of the engine's timer and books the next after the pause the engine asks for,
    // turned from ms into µs. It never stops booking, so the world does not run dry and RunUntil
    // needs a limit or a condition.
    void TimerTurn()
    {
        KivDataStrmTestSeam::TimerStep(m_strm);
        const int64_t pauseUs = int64_t{KivDataStrmTestSeam::TimerPauseMs(m_strm)} * 1000;
        m_world.At(m_world.Now() + pauseUs, [this] { TimerTurn(); });
    }
    // The host empties the queue at random gaps of 0.5 to 5 ms, so blocks can wait in the engine
    // for a while. The gaps come from the same generator as the operations and are part of what a
    // seed replays.
    void HostTurn()
    {
        Drain();
        m_world.At(m_world.Now() + m_world.Chance().Range(500, 5000), [this] { HostTurn(); });
    }
    void Drain()
    {
        while (const KivDataBlock *b = m_strm.GetFirstBlock()) {
            const auto *p = reinterpret_cast<const uint8_t *>(b->abData);
            // The bytes must be copied before RemoveFirstBlock, after which b may no longer be
            // used.
            m_handed.push_back(Handed{b->qStartLba, b->qUnitCount, b->dwUnitSize,
                                      std::vector<uint8_t>(p, p + b->qUnitCount * b->dwUnitSize)});
            m_strm.RemoveFirstBlock();
        }
    }
    Op Choose();
    std::string Check(const Op &op, int32_t result);
    std::string CheckRead(const Op &op, int32_t result);
    std::string CheckWrite(const Op &op, int32_t result);

    SimCase m_case;
    World m_world;
    UnitModel m_unit;
    CKivDataStrm m_strm;
    std::string m_trace;
    bool m_traceOn = false;
    uint64_t m_requests = 0;
    std::vector<Handed> m_handed;
};

// Draws the next operation from the world's generator. Adding, dropping or reordering a draw here
// shifts all later ones, so a kept seed would then play a different case.
Op Runner::Choose()
{
    Rng &r = m_world.Chance();
    Op op;
    const int64_t k = r.Range(0, 99);
    // Of 100 values, 0 to 47 give a read, 48 to 95 a write and 96 to 99 a map. A map still draws a
    // count and an lba, though Go passes zeros for them.
    op.kind = k < 48 ? Op::Kind::Read : k < 96 ? Op::Kind::Write : Op::Kind::Map;
    op.unitSize = r.Chance(200) ? 1 : 512;
    const int64_t units = m_unit.Units(op.unitSize);
    const bool bRead = op.kind == Op::Kind::Read;
    if (op.unitSize == 512)
        op.count = r.Range(1, bRead ? 400 : 60);
    else
        op.count = r.Range(1, bRead ? 8000 : 5000);
    // Often the same few places: operations overlap and follow each other.
    const int64_t span = r.Chance(500) ? std::min<int64_t>(units, op.count * 4) : units;
    // With count 10 and the narrow span of 40, lba falls in 0 to 30, so the run ends inside the
    // span. The max keeps the upper end from going below 0 when the count exceeds the span.
    op.lba = r.Range(0, std::max<int64_t>(0, span - op.count));
    // Moves the run next to or across unit 3000. With count 60 and a draw of 25 it covers 2975 to
    // 3034; a draw of 0 starts it at 3000, and a draw of 60 ends it at 2999.
    if (m_case.extra == Extra::RefusesRange && op.unitSize == 512 && r.Chance(300))
        op.lba = std::max<int64_t>(0, 3000 - r.Range(0, op.count));
    if (op.kind == Op::Kind::Write) {
        op.data.resize(static_cast<size_t>(op.count * op.unitSize));
        for (auto &b : op.data)
            b = static_cast<uint8_t>(r.Next());
    }
    return op;
}

// Units handed to the host must follow one another from the first asked
// for, each as the unit holds it; a read ended with 0 hands out all.
std::string Runner::CheckRead(const Op &op, int32_t result)
{
    const std::vector<uint8_t> &store = m_unit.Store(op.unitSize);
    // The cursor catches gaps, repeats and wrong order in one test. After a block of units 100 to
    // 103 it stands at 104, so a next block at 105 or again at 100 fails.
    int64_t next = op.lba;
    for (const Handed &h : m_handed) {
        if (h.lba != next || h.unitSize != op.unitSize)
            return "read handed out units " + std::to_string(h.lba) + ".. (size " +
                   std::to_string(h.unitSize) + ") where " + std::to_string(next) + " was next";
        // Tested before the bytes are compared, so the store is not read past the operation's end.
        if (h.lba + h.units > op.lba + op.count)
            return "read handed out units beyond its count";
        if (std::memcmp(h.bytes.data(), store.data() + h.lba * op.unitSize, h.bytes.size()) != 0)
            return "read handed out bytes that differ from the unit's, in units " +
                   std::to_string(h.lba) + ".." + std::to_string(h.lba + h.units - 1);
        next += h.units;
    }
    // A read that failed may stop short, but what it did hand out has passed the checks above.
    if (result == 0 && next != op.lba + op.count)
        return "read ended with 0 after " + std::to_string(next - op.lba) + " of " +
               std::to_string(op.count) + " units";
    return {};
}

std::string Runner::CheckWrite(const Op &op, int32_t result)
{
    if (result != 0 && result != KIV_RESULT_UNPROVED)
        return {}; // a refused chunk: the write says it failed
    // The runs are read from the trace text, so tracing must have been on for the whole operation.
    const std::vector<kivtest::UnprovenRun> runs = kivtest::UnprovenRuns(m_trace);
    if (result == 0 && !runs.empty())
        return "write ended with 0 but named runs it could not prove";
    if (result == KIV_RESULT_UNPROVED && runs.empty())
        return "unproven write named no run";
    const std::vector<uint8_t> &store = m_unit.Store(op.unitSize);
    // A unit that differs is accepted only inside a named run; with result 0 there are no runs, so
    // every unit must match. A matching unit inside a run is no error, since unproven does not
    // mean unwritten.
    for (int64_t u = 0; u < op.count; ++u) {
        const int64_t lba = op.lba + u;
        if (std::memcmp(store.data() + lba * op.unitSize, op.data.data() + u * op.unitSize,
                        op.unitSize) == 0)
            continue;
        if (!kivtest::InRuns(runs, lba))
            return "write ended with " + std::to_string(result) + " but unit " +
                   std::to_string(lba) + " differs from the host's buffer" +
                   (result == 0 ? "" : " outside the named runs");
    }
    return {};
}

std::string Runner::Check(const Op &op, int32_t result)
{
    switch (op.kind) {
    case Op::Kind::Read:
        return CheckRead(op, result);
    case Op::Kind::Write:
        return CheckWrite(op, result);
    case Op::Kind::Map: {
        // A late error answer may end it: a failure, said so.
        const kiv::MapSumElRec *m = m_strm.GetMapSumElArray();
        if (result == 0 &&
            (m == nullptr || m[0].qValue != 100 || m[1].qValue != 50 || m[2].qValue != 0))
            return "summary map ended with 0 but is missing or wrong";
        return {};
    }
    }
    return {};
}

Outcome Runner::Go()
{
    Outcome out;
    m_world.At(m_world.Now(), [this] { TimerTurn(); });
    m_world.At(m_world.Now(), [this] { HostTurn(); });
    const int64_t start = m_world.Now();
    for (int i = 0; i < m_case.ops && out.ok; ++i) {
        Op op = Choose();
        Rng &r = m_world.Chance();
        const bool bFaults = m_case.mix != Mix::Clean;
        // Faults last up to 4 s from the start of the operation; in the clean mix the end is now
        // and nothing is drawn.
        const int64_t faultsUntil = m_world.Now() + (bFaults ? r.Range(0, 4000000) : 0);
        m_world.FaultsOnUntil(faultsUntil);
        // With a chance of 0 this takes no draw from the generator. Otherwise the partition begins
        // within the first second and lasts 0.5 to 4 s.
        if (r.Chance(FaultsOf(m_case.mix).partitionPerMille)) {
            const int64_t from = m_world.Now() + r.Range(0, 1000000);
            m_world.Partition(from, from + r.Range(500000, 4000000));
        }
        m_handed.clear();
        m_trace.clear();
        m_traceOn = true;
        // These counters run on through the whole case, so the operation's share is the difference
        // from here.
        const uint64_t requestsBefore = m_requests;
        const uint64_t faultsBefore = m_world.faultEvents + m_world.lateArrivals;
        const int64_t opStart = m_world.Now();
        int32_t sent = 0;
        switch (op.kind) {
        case Op::Kind::Read:
            sent = m_strm.AccessData(1, 0, op.lba, op.count, 0, 0, op.unitSize, nullptr);
            break;
        case Op::Kind::Write:
            sent = m_strm.AccessData(StrmPktAccess_Write, 0, op.lba, op.count, 0, 0, op.unitSize,
                                     op.data.data());
            break;
        case Op::Kind::Map:
            sent = m_strm.AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr);
            break;
        }
        const std::string where = "op " + std::to_string(i) + " (" +
                                  (op.kind == Op::Kind::Read    ? "read"
                                   : op.kind == Op::Kind::Write ? "write"
                                                                : "map") +
                                  " lba " + std::to_string(op.lba) + " count " +
                                  std::to_string(op.count) + " unit " +
                                  std::to_string(op.unitSize) + "): ";
        if (sent != 0) {
            out = {false, where + "AccessData returned " + std::to_string(sent)};
            break;
        }
        // The time allowed starts when the faults end: if they stop 3 s into the operation, it has
        // until 33 s.
        const int64_t limit = std::max(faultsUntil, m_world.Now()) + kEndWithinUs;
        m_world.RunUntil(limit, [this] { return !m_strm.IsInProgress(); });
        // RunUntil returns both when the engine is idle and when the limit is reached, so the
        // state is asked again.
        if (m_strm.IsInProgress()) {
            out.ok = false;
            out.failure = where + "did not end within " + std::to_string(kEndWithinUs / 1000000) +
                          " s of virtual time once the faults stopped";
            m_strm.CancelCurrentOperation();
            break;
        }
        // The next host turn may still be up to 5 ms away; without this, blocks left in the queue
        // would make a complete read look short.
        Drain();
        m_traceOn = false;
        const int32_t result = m_strm.GetStatus();
        const std::string broken = Check(op, result);
        if (!broken.empty()) {
            out.ok = false;
            out.failure = where + broken;
            break;
        }
        // The requests it needed, and what faults and time allow on top.
        const uint64_t requests = m_requests - requestsBefore;
        // A write needs its count divided by the chunk size, rounded up: 59 units of 512 at two
        // per chunk give 30, and 1001 units of 1 at 1000 per chunk give 2.
        const int64_t need =
            op.kind == Op::Kind::Write
                ? (op.count + (op.unitSize == 1 ? 999 : 1)) / (op.unitSize == 1 ? 1000 : 2)
                : 1;
        const int64_t durationUs = m_world.Now() - opStart;
        const auto faults =
            static_cast<int64_t>(m_world.faultEvents + m_world.lateArrivals - faultsBefore);
        // A write needing 30 requests, hit by 3 faults and over before one poll interval, may send
        // 30 + 4 + 6 = 40.
        const int64_t allowed = need + kRequestsSlack +
                                durationUs / (policy::kStatusPollMs * 1000) +
                                kRequestsPerFault * faults;
        out.maxRequestsOverNeed =
            std::max<uint64_t>(out.maxRequestsOverNeed, requests - static_cast<uint64_t>(need));
        if (static_cast<int64_t>(requests) > allowed) {
            out.ok = false;
            out.failure = where + std::to_string(requests) +
                          " access requests, above the bound of " + std::to_string(allowed);
            break;
        }
        out.requests += requests;
        ++out.opsRun;
        m_world.FaultsOnUntil(0);
        const int64_t quietEnd = m_world.Now() + kQuietUs;
        // The condition is never true, so the whole quiet time passes, without faults, and
        // leftovers land before the next operation takes its counters.
        m_world.RunUntil(quietEnd, [] { return false; });
    }
    out.virtualUs = m_world.Now() - start;
    // Setting the variable to any value is enough. The trace is cleared at the start of each
    // operation, so it holds the failing one alone.
    if (!out.ok && std::getenv("KIV_SIM_TRACE") != nullptr)
        out.failure += "\n---- the operation's trace ----\n" + m_trace;
    return out;
}

} // namespace

// Each case gets a new world, unit and engine, so none of their state carries over to the next.
Outcome Run(const SimCase &c)
{
    Runner r(c);
    return r.Go();
}

} // namespace sim
