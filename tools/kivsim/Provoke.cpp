// SPDX-License-Identifier: Apache-2.0
// Datagrams sent on demand, to provoke the host: announcements, firmware
// service, type 11, a wrong source port, a bad signature, a foreign unit.
// Every destination and every source must be in 127.0.0.0/8.
#include "SimImpl.h"

#include <cstring>
#include <sstream>

namespace kivsim
{
namespace
{

// Builds unusual datagrams and sends them to loopback hosts under a chosen source address. Most
// senders build their bytes and hand them to SendRaw, which goes through a unit's own socket or a
// temporary one, while Announce uses the unit's socket directly. StrayTick sends such datagrams on
// a timer to the hosts the units know. StatsText stands apart and prints the counters.
constexpr uint16_t kWrongPort = kiv::KIV_PORT_UNIT + 1; // 52294

bool LoopbackSockaddr(const Endpoint &e, sockaddr_in *out)
{
    // The address is looked at only after the conversion succeeded, and is turned to host order
    // for the range check.
    return ToSockaddr(e, out) && IsLoopback(ntohl(out->sin_addr.s_addr));
}

// One datagram from a socket of its own, bound to `from`.
bool SendFrom(const Endpoint &from, const Endpoint &to, const uint8_t *buf, size_t len)
{
    sockaddr_in src{};
    sockaddr_in dst{};
    if (!LoopbackSockaddr(from, &src) || !LoopbackSockaddr(to, &dst)) {
        return false;
    }
    UdpSocket s;
    std::string error;
    // The error text goes no further; the caller learns only that the send failed.
    return s.OpenShared(ntohl(src.sin_addr.s_addr), from.port, false, &error) &&
           s.SendTo(dst, buf, len);
}

std::vector<uint8_t> StatusAnswer()
{
    uint8_t buf[kiv::kStrmDataOffset];
    const int n = BuildStatusAnswer(buf, 2);
    return std::vector<uint8_t>(buf, buf + n);
}

// A data datagram as a unit streams it: the host must not take it from a
// unit it did not select.
std::vector<uint8_t> ForeignData()
{
    // The sizes belong together: 2 units of 512 bytes make the 1024 bytes of payload. Change one
    // and the record no longer describes its data.
    uint8_t buf[kiv::kStrmDataOffset + 1024] = {};
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Data;
    rec.qCount = 2;
    rec.wUnitSize = 512;
    std::memset(buf + kiv::kStrmDataOffset, 0xEE, 1024);
    const int n = BuildStrmDrv(buf, rec, buf + kiv::kStrmDataOffset, 1024);
    return std::vector<uint8_t>(buf, buf + n);
}

} // namespace

bool Simulator::Announce(int unit, const Endpoint &to)
{
    Unit *u = m_impl->At(unit);
    sockaddr_in dst{};
    if (u == nullptr || !LoopbackSockaddr(to, &dst)) {
        return false;
    }
    const std::vector<uint8_t> a = BuildAnnouncement(u->Config());
    return u->SendDirect(a.data(), static_cast<int>(a.size()), dst);
}

bool Simulator::AnnounceToKnownHosts(int unit)
{
    Unit *u = m_impl->At(unit);
    if (u == nullptr) {
        return false;
    }
    bool all = true;
    for (const sockaddr_in &host : u->KnownHosts()) {
        // Announce stands before && so that one failed host does not keep the rest from being
        // tried. With no known hosts the result is true.
        all = Announce(unit, ToEndpoint(host)) && all;
    }
    return all;
}

bool Simulator::SendFwService(int unit, const Endpoint &to, const kiv::FwServicePkt &plain)
{
    uint8_t buf[kiv::kPktHdrSize + kiv::kFwServicePktSize];
    const int n = BuildScrambledFwService(buf, plain);
    return SendRaw({UnitAddress(unit), kiv::KIV_PORT_UNIT}, to, std::vector<uint8_t>(buf, buf + n));
}

bool Simulator::SendType11(int unit, const Endpoint &to)
{
    uint8_t buf[kiv::kPktHdrSize];
    const int n = BuildType11(buf);
    return SendRaw({UnitAddress(unit), kiv::KIV_PORT_UNIT}, to, std::vector<uint8_t>(buf, buf + n));
}

bool Simulator::SendFromWrongPort(int unit, const Endpoint &to, std::vector<uint8_t> bytes)
{
    // An empty vector stands for the default answer, so an empty datagram cannot be sent this way;
    // SendRaw passes one on as it is.
    if (bytes.empty()) {
        bytes = StatusAnswer();
    }
    // This port is not KIV_PORT_UNIT, so SendRaw finds no matching unit and binds a separate
    // socket.
    return SendRaw({UnitAddress(unit), kWrongPort}, to, bytes);
}

bool Simulator::SendBadSignature(int unit, const Endpoint &to)
{
    std::vector<uint8_t> bytes = StatusAnswer();
    // Changed after building, so that the rest stays an ordinary status answer and a host can
    // refuse the datagram for this byte alone.
    bytes[0] = 3;
    return SendRaw({UnitAddress(unit), kiv::KIV_PORT_UNIT}, to, bytes);
}

bool Simulator::SendForeignStrmDrv(const std::string &fromAddr, const Endpoint &to,
                                   std::vector<uint8_t> bytes)
{
    if (bytes.empty()) {
        bytes = StatusAnswer();
    }
    // fromAddr is not compared with the units here. If it is a unit's address, SendRaw sends
    // through that unit's socket.
    return SendRaw({fromAddr, kiv::KIV_PORT_UNIT}, to, bytes);
}

// The unit's own socket when `from` is a unit's address and port (so the
// kernel need not share the port with a second bind), else a socket of its own.
bool Simulator::SendRaw(const Endpoint &from, const Endpoint &to, const std::vector<uint8_t> &bytes)
{
    sockaddr_in dst{};
    if (!LoopbackSockaddr(to, &dst)) {
        return false;
    }
    // Addresses are compared as text, so another spelling of a unit's address misses its socket
    // and leads to a second bind. The source's loopback check is in SendFrom and applies to that
    // path alone.
    for (auto &u : m_impl->units) {
        if (from.port == kiv::KIV_PORT_UNIT && from.addr == u->Config().address) {
            return u->SendDirect(bytes.data(), static_cast<int>(bytes.size()), dst);
        }
    }
    return SendFrom(from, to, bytes.data(), bytes.size());
}

void Simulator::Impl::StrayTick()
{
    const int every = config.strayEveryMs;
    const int64_t now = shared.Now();
    if (every <= 0 || now < nextStrayMs) {
        return;
    }
    // Counted from now, not from the missed deadline, so a late tick is not made up for: with an
    // interval of 1000, a tick at 2300 sets the next to 3300.
    nextStrayMs = now + every;
    // The turn is taken once per tick, so all units and hosts get the same kind of stray. Turn 7
    // gives 7 % 5 = 2, the wrong port. Send results are ignored, and the turn moves on even after
    // a failure.
    const uint64_t turn = strayCount++;
    for (int i = 0; i < static_cast<int>(units.size()); ++i) {
        for (const sockaddr_in &host : units[static_cast<size_t>(i)]->KnownHosts()) {
            const Endpoint to = ToEndpoint(host);
            switch (turn % 5) {
            case 0: {
                kiv::FwServicePkt fw{};
                // The fields follow the turn, so successive firmware datagrams differ: turn 5 has
                // key 0x5EED0005. Cmd keeps the low byte as a signed value, so turn 130 gives
                // -126.
                fw.Key = static_cast<uint32_t>(0x5EED0000u + turn);
                fw.Cmd = static_cast<int8_t>(turn);
                fw.Param1 = turn;
                self->SendFwService(i, to, fw);
                break;
            }
            case 1:
                self->SendType11(i, to);
                break;
            case 2:
                self->SendFromWrongPort(i, to);
                break;
            case 3:
                self->SendBadSignature(i, to);
                break;
            default:
                // The data are passed explicitly, as an empty vector would send a status answer
                // instead.
                self->SendForeignStrmDrv(config.strayForeignAddr, to, ForeignData());
                break;
            }
        }
    }
}

std::string Simulator::StatsText() const
{
    std::ostringstream out;
    auto line = [&out](const std::string &who, const UnitStats &s) {
        out << who << ": received " << s.received << ", refused " << s.refused << ", sent "
            << s.sent << " (data " << s.dataSent << "), dropped " << s.dropped << ", duplicated "
            << s.duplicated << ", reordered " << s.reordered << ", delayed " << s.delayed
            << ", silences " << s.silences << ", reboots " << s.reboots << ", requests served "
            << s.requestsServed << ", access requests " << s.accessRequests << ", bytes read "
            << s.bytesRead << ", bytes written " << s.bytesWritten << "\n";
    };
    for (int i = 0; i < UnitCount(); ++i) {
        line("unit " + UnitAddress(i), Stats(i));
    }
    // Fetched separately from the unit lines, so while the units run the total can be ahead of
    // their sum.
    line("total", TotalStats());
    return out.str();
}

} // namespace kivsim
