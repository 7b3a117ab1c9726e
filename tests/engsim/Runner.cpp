// SPDX-License-Identifier: Apache-2.0
#include "Runner.h"

#include "EventQueue.h"
#include "SimRandom.h"
#include "protocol/Protocol.h"
#include "support/KivDataStrmTestSeam.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

namespace sim
{

namespace
{

constexpr uint32_t kUnitAddrNet = 0x0200007F; // 127.0.0.2, in network order
// Virtual time after which a case that has not finished counts as stuck.
constexpr int64_t kCaseLimitUs = 3'000'000'000;
// A tight host: the least queue the setting allows, drained now and then.
constexpr int32_t kTightQueueBlocks = 2;
constexpr int64_t kTightDrainEveryUs = 50'000;

plat::SockAddrIn UnitAddr()
{
    plat::SockAddrIn a{};
    a.sin_family = plat::kAfInet;
    a.sin_port = plat::HostToNet16(kiv::KIV_PORT_UNIT);
    a.sin_addr = kUnitAddrNet;
    return a;
}

// Everything of one case, wired together: the engine on the host's side,
// the unit on the other, the network between them, and one clock.
class World
{
  public:
    World(const Scenario &scenario, const HostPlan &plan)
        : m_rng(scenario.seed), m_net(m_queue, scenario.net, m_rng.Fork()),
          m_unit(m_queue, scenario.unit, m_rng.Fork(),
                 [this](Datagram d) { ToHost(std::move(d)); }),
          m_host(m_queue, m_strm, m_unit, m_net, m_rng.Fork(), plan, m_trace)
    {
        TraceSetSink(&World::Sink, this);
        KivDataStrmTestSeam::ClockHook(m_strm) = &World::Clock;
        KivDataStrmTestSeam::ClockHookCtx(m_strm) = this;
        KivDataStrmTestSeam::SendHook(m_strm) = &World::Sent;
        KivDataStrmTestSeam::SendHookCtx(m_strm) = this;
        KivDataStrmTestSeam::UnitAddr(m_strm).Store(UnitAddr());
        if (scenario.tightQueue)
            KivDataStrmTestSeam::Blocks(m_strm).SetMaxBlocks(kTightQueueBlocks);
        m_net.SetEnds([this](const Datagram &d) { m_unit.Receive(d); },
                      [this](const Datagram &d) { Deliver(d); });
    }

    CaseResult Run()
    {
        m_queue.At(0, [this] { TimerTurn(); });
        m_host.Start();
        CaseResult r;
        while (!m_host.Done() && m_queue.Now() < kCaseLimitUs) {
            m_queue.RunOne();
            ++r.events;
            m_host.Poll();
        }
        r.failures = m_host.Failures();
        if (!m_host.Done())
            r.failures.push_back({m_host.CurrentOp(), "sim.stuck", "the case ran out of time"});
        r.ops = m_host.Ops();
        r.virtualUs = m_queue.Now();
        r.faultsEndUs = m_host.FaultsEndUs();
        return r;
    }

  private:
    static int64_t Clock(void *ctx) { return static_cast<World *>(ctx)->m_queue.Now(); }
    // The throughput line is the one piece of the trace that follows the
    // wall clock (whether it comes at all, and its figure): it is left out,
    // so that a seed's trace is the same on every run.
    static void Sink(const char *text, size_t len, void *ctx)
    {
        static const char kRate[] = " Bytes/Ms;  ";
        const size_t n = sizeof kRate - 1;
        if (len >= n && std::memcmp(text + len - n, kRate, n) == 0)
            return;
        static_cast<World *>(ctx)->m_trace.append(text, len);
    }
    static int32_t Sent(void *ctx, const uint8_t *data, int len, const plat::SockAddrIn &to)
    {
        auto *w = static_cast<World *>(ctx);
        if (to.sin_addr != kUnitAddrNet)
            return 0; // nothing in the simulation listens there
        w->m_net.SendToUnit(
            Datagram{std::vector<uint8_t>(data, data + len), w->m_host.CurrentOp()});
        return 0;
    }
    void ToHost(Datagram d) { m_net.SendToHost(std::move(d)); }
    // As the receive thread hands a datagram on: in a cleared buffer of the
    // full receive size.
    void Deliver(const Datagram &d)
    {
        uint8_t buf[kiv::kRecvBufferSize] = {};
        const int n = static_cast<int>(std::min<size_t>(d.bytes.size(), sizeof buf));
        std::memcpy(buf, d.bytes.data(), static_cast<size_t>(n));
        KivDataStrmTestSeam::HandleDatagram(m_strm, buf, n, UnitAddr());
    }
    void TimerTurn()
    {
        KivDataStrmTestSeam::TimerStep(m_strm);
        const int64_t pauseUs = int64_t{KivDataStrmTestSeam::TimerPauseMs(m_strm)} * 1000;
        m_queue.After(std::max<int64_t>(pauseUs, 1000), [this] { TimerTurn(); });
    }

    // The trace goes to m_trace until the stream, destroyed before these
    // two, has written its last line.
    struct SinkOff {
        ~SinkOff() { TraceSetSink(nullptr, nullptr); }
    };
    std::string m_trace;
    SinkOff m_sinkOff;
    EventQueue m_queue;
    Random m_rng;
    Network m_net;
    UnitModel m_unit;
    CKivDataStrm m_strm;
    Host m_host;
};

} // namespace

std::string Scenario::ReplayLine(int failedOp) const
{
    std::ostringstream o;
    o << "seed=" << seed << " unit=" << unit.Name() << " net=" << net.Name()
      << (tightQueue ? " host=tight" : "") << " op=" << failedOp;
    return o.str();
}

bool Scenario::Parse(const std::string &line, Scenario *out)
{
    *out = Scenario{};
    std::stringstream in(line);
    std::string word;
    bool seed = false;
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "seed") {
            out->seed = std::stoull(value);
            seed = true;
        } else if (key == "unit") {
            if (!UnitKind::Parse(value, &out->unit))
                return false;
        } else if (key == "net") {
            if (!FaultMix::Parse(value, &out->net))
                return false;
        } else if (key == "host") {
            if (value != "tight")
                return false;
            out->tightQueue = true;
        } else if (key == "op") {
            out->op = std::stoi(value);
        } else {
            return false;
        }
    }
    return seed;
}

CaseResult RunCase(const Scenario &scenario, HostPlan plan)
{
    if (scenario.tightQueue)
        plan.drainEveryUs = kTightDrainEveryUs;
    // The world is large (the engine's block queue): on the heap.
    auto world = std::make_unique<World>(scenario, plan);
    return world->Run();
}

std::string Report(const Scenario &scenario, const Failure &f)
{
    return "[" + f.invariant + "] " + f.detail + "\n  replay: engsim --replay '" +
           scenario.ReplayLine(f.op) + "'";
}

} // namespace sim
