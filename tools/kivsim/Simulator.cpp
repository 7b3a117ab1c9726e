// SPDX-License-Identifier: Apache-2.0
// The simulator: one thread per unit (its socket, its stream), one thread on
// 255.255.255.255:52293 (0.0.0.0 on Windows) that hears DiscoverService
// broadcasts for all units (and sends the stray datagrams, when asked to).
#include "SimImpl.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace kivsim
{
namespace
{

// Starts, runs and stops the units' threads, and passes calls from outside on to the unit they
// name. Start opens every socket through OpenAll before it creates a thread, so a failed start
// leaves no thread behind. Each UnitLoop alternates between receiving and Tick, while ListenLoop
// hands discovery broadcasts to all units from its own thread. Stop raises the shared flag and
// joins, but keeps the units, so logs, counters and images can be read until the next Start. Calls
// with a bad unit index, or made before Start, mostly do nothing or return an empty result.
int64_t SteadyNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Whole milliseconds, rounded down: 2,500,000 ns after the start gives 2. OpenAll installs this as
// the clock behind SimShared::Now.
int64_t SinceStartMs(const SimShared &s)
{
    return (SteadyNs() - s.startNs) / 1000000;
}

} // namespace

bool Simulator::Impl::OpenAll(std::string *error)
{
    shared.nowMs = SinceStartMs;
    shared.startNs = SteadyNs();
    shared.allowAny = config.allowAny;
    shared.announceEveryMs = config.announceEveryMs;
    units.clear();
    for (size_t i = 0; i < config.units.size(); ++i) {
        auto u = std::make_unique<Unit>(static_cast<int>(i), config.units[i], shared);
        if (!u->Open(error)) {
            units.clear();
            return false;
        }
        units.push_back(std::move(u));
    }
    // Without the listener, units still answer discovery sent to them directly.
    if (config.listenBroadcast &&
        !listener.OpenListener(kiv::KIV_PORT_UNIT, config.allowAny, error)) {
        units.clear();
        return false;
    }
    if (config.listenBroadcast && !listener.EnableDestination()) {
        *error = "IP_PKTINFO on the listener: " + std::string(std::strerror(errno));
        units.clear();
        return false;
    }
    return true;
}

void Simulator::Impl::UnitLoop(Unit *unit)
{
    // Zero makes the first turn look without blocking, so Tick gets to say how long the unit may
    // sleep.
    int wait = 0;
    while (!stop.load() && !PastDeadline()) {
        // With time to wait, the thread sleeps in recvfrom itself: a request
        // then costs one wake-up and one system call before its answer. While
        // the unit streams, it only looks at what waits.
        if (wait > 0) {
            unit->ReceiveOne(wait);
        } else {
            unit->ReceiveAll();
        }
        wait = unit->Tick();
    }
}

// Only DiscoverService is taken here, and only when it was sent to the
// broadcast address or to a unit's own address: a wildcard bind also hears
// datagrams to any other 127.x address, which no unit has. (Unicast to a
// unit normally reaches the unit's own socket, which the kernel prefers.)
void Simulator::Impl::ListenLoop()
{
    uint8_t buf[kMaxDatagram];
    while (!stop.load() && !PastDeadline()) {
        StrayTick();
        if (listener.Fd() < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!listener.WaitReadable(10)) {
            continue;
        }
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            int fullLen = 0;
            uint32_t to = 0;
            const int n = listener.RecvFromTo(buf, kMaxDatagram, &from, &fullLen, &to);
            if (n < 0) {
                break;
            }
            if (ParseHeard(buf, n).type != kiv::PktType_ServiceReq) {
                continue;
            }
            for (auto &u : units) {
                if (to == INADDR_BROADCAST || to == u->Addr()) {
                    u->OnDatagram(buf, n, fullLen, from);
                }
            }
        }
    }
}

Simulator::Simulator(SimConfig config) : m_impl(std::make_unique<Impl>())
{
    m_impl->config = std::move(config);
    m_impl->self = this;
}

Simulator::~Simulator()
{
    Stop();
}

bool Simulator::Start(std::string *error)
{
    std::string ignored;
    std::string &err = error != nullptr ? *error : ignored;
    if (m_impl->running) {
        return true;
    }
    if (!m_impl->OpenAll(&err)) {
        return false;
    }
    // Must be cleared before the threads start: after an earlier Stop it is still true, and the
    // loops would end at once.
    m_impl->stop = false;
    for (auto &u : m_impl->units) {
        // The raw pointer stays valid because units are not cleared until Stop has joined this
        // thread.
        m_impl->threads.emplace_back([this, p = u.get()] { m_impl->UnitLoop(p); });
    }
    if (m_impl->listener.Fd() >= 0 || m_impl->config.strayEveryMs > 0) {
        m_impl->threads.emplace_back([this] { m_impl->ListenLoop(); });
    }
    m_impl->running = true;
    return true;
}

void Simulator::Stop()
{
    m_impl->stop = true;
    // Join before closing the listener, because ListenLoop uses its descriptor until it returns.
    for (std::thread &t : m_impl->threads) {
        t.join();
    }
    m_impl->threads.clear();
    m_impl->listener.Close();
    m_impl->running = false; // units stay for inspection after the stop
}

bool Simulator::Running() const
{
    // Turns false once maxRunMs has passed, although the threads are joined only by Stop.
    return m_impl->running && !m_impl->PastDeadline();
}

int Simulator::UnitCount() const
{
    return static_cast<int>(m_impl->config.units.size());
}

std::string Simulator::UnitAddress(int unit) const
{
    return unit >= 0 && unit < UnitCount() ? m_impl->config.units[unit].address : std::string();
}

const UnitConfig &Simulator::Config(int unit) const
{
    Unit *u = m_impl->At(unit);
    // Before Start there are no units, so the answer comes from the configuration. A bad index
    // throws std::out_of_range from at(), as a reference cannot be empty.
    return u != nullptr ? u->Config() : m_impl->config.units.at(static_cast<size_t>(unit));
}

std::vector<RequestRecord> Simulator::Requests(int unit) const
{
    Unit *u = m_impl->At(unit);
    return u != nullptr ? u->Requests() : std::vector<RequestRecord>{};
}

void Simulator::ClearRequests(int unit)
{
    if (Unit *u = m_impl->At(unit)) {
        u->ClearRequests();
    }
}

bool Simulator::WaitForRequests(int unit, size_t n, int timeoutMs) const
{
    Unit *u = m_impl->At(unit);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (u != nullptr) { // bounded by the time-out
        // Checked before the time, so a count already reached succeeds even with a time-out of 0.
        if (u->RequestCount() >= n) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

UnitStats Simulator::Stats(int unit) const
{
    Unit *u = m_impl->At(unit);
    return u != nullptr ? u->Stats() : UnitStats{};
}

UnitStats Simulator::TotalStats() const
{
    UnitStats total;
    for (auto &u : m_impl->units) {
        total += u->Stats();
    }
    return total;
}

std::vector<uint8_t> Simulator::ReadImage(int unit, int64_t lba, int64_t count, int unitSize) const
{
    std::vector<uint8_t> out;
    if (Unit *u = m_impl->At(unit)) {
        u->ReadImage(lba, count, unitSize, &out);
    }
    return out;
}

std::optional<Endpoint> Simulator::LastHost(int unit) const
{
    Unit *u = m_impl->At(unit);
    return u != nullptr ? u->LastHost() : std::nullopt;
}

void Simulator::SetSilent(int unit, bool silent)
{
    if (Unit *u = m_impl->At(unit)) {
        u->SetSilent(silent);
    }
}

void Simulator::SetStatusOverride(int unit, int status)
{
    if (Unit *u = m_impl->At(unit)) {
        u->SetStatusOverride(status);
    }
}

void Simulator::SetFaults(int unit, const Faults &faults)
{
    if (Unit *u = m_impl->At(unit)) {
        u->SetFaults(faults);
    }
}

void Simulator::SilenceFor(int unit, int ms)
{
    if (Unit *u = m_impl->At(unit)) {
        u->SilenceFor(ms);
    }
}

void Simulator::Reboot(int unit)
{
    if (Unit *u = m_impl->At(unit)) {
        u->Reboot();
    }
}

UnitConfig DefaultUnit(int index)
{
    UnitConfig c;
    c.address = "127.0.0." + std::to_string(2 + index);
    c.kivStr2 = "Simulated KIV unit " + std::to_string(index + 1);
    c.dwKivTerminal = static_cast<uint32_t>(index + 1);
    c.dwZek = 0x5A10u + static_cast<uint32_t>(index);
    c.faults.seed = 1;
    return c;
}

} // namespace kivsim
