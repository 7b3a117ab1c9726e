// SPDX-License-Identifier: Apache-2.0
#include "Flood.h"

#include "StressFixture.h"
#include "Wire.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace stress
{
namespace
{

std::vector<uint8_t> StrmDrv(uint8_t bCmd, uint8_t bAccess)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = bCmd;
    rec.bAccess = bAccess;
    std::vector<uint8_t> d(kiv::kStrmDataOffset);
    kivsim::BuildStrmDrv(d.data(), rec, nullptr, 0);
    return d;
}

std::vector<uint8_t> Announcement(uint32_t n)
{
    kivsim::UnitConfig cfg;
    cfg.kivStr1 = "FLOOD" + std::to_string(n);
    cfg.dwKivTerminal = 0xF1000000u + n;
    return kivsim::BuildAnnouncement(cfg);
}

// Sends one UDP datagram with the given source through a raw socket (the
// namespace's own root may open one); the kernel fills in the IP header's
// length, identification and checksum, and a UDP checksum of 0 is none.
bool SendSpoofed(int raw, uint32_t src, uint16_t srcPort, uint16_t dstPort,
                 const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> pkt(28 + payload.size(), 0);
    pkt[0] = 0x45;
    pkt[8] = 64; // TTL
    pkt[9] = IPPROTO_UDP;
    const uint32_t srcNet = htonl(src), dstNet = htonl(INADDR_LOOPBACK);
    std::memcpy(&pkt[12], &srcNet, 4);
    std::memcpy(&pkt[16], &dstNet, 4);
    const uint16_t sp = htons(srcPort), dp = htons(dstPort),
                   len = htons(static_cast<uint16_t>(8 + payload.size()));
    std::memcpy(&pkt[20], &sp, 2);
    std::memcpy(&pkt[22], &dp, 2);
    std::memcpy(&pkt[24], &len, 2);
    std::memcpy(&pkt[28], payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dstNet;
    return sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(pkt.size());
}

uint32_t ParseAddr(const std::string &dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return ntohl(a.s_addr);
}

} // namespace

Flood::Flood(FloodKind kind, const std::string &unitAddr, uint16_t hostPort, int64_t maxDatagrams,
             int64_t maxMs, int64_t perSecond)
    : m_kind(kind), m_unitAddr(ParseAddr(unitAddr)), m_hostPort(hostPort),
      m_maxDatagrams(maxDatagrams), m_maxMs(maxMs), m_perSecond(perSecond)
{
    m_thread = std::thread([this] { Run(); });
}

Flood::~Flood()
{
    Stop();
}

void Flood::Stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

bool Flood::WaitForSent(uint64_t n, int timeoutMs) const
{
    const int64_t end = NowMs() + timeoutMs;
    while (Sent() < n) {
        if (NowMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Flood::Run()
{
    const int64_t start = NowMs();
    const int64_t end = start + m_maxMs;
    // Every datagram goes out through a raw socket with its source written
    // in: a second socket bound to the unit's address and port would take
    // the datagrams meant for the unit.
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    std::vector<uint8_t> badSignature = StrmDrv(kiv::StrmPktCmd_Status, 2);
    badSignature[0] = 3;
    std::vector<uint8_t> type11(kiv::kPktHdrSize);
    type11.resize(static_cast<size_t>(kivsim::BuildType11(type11.data())));
    struct Stray {
        std::vector<uint8_t> bytes;
        uint32_t from;
        uint16_t port;
    };
    const Stray strays[] = {
        {StrmDrv(kiv::StrmPktCmd_Status, 3), m_unitAddr, kiv::KIV_PORT_UNIT + 1},
        {badSignature, m_unitAddr, kiv::KIV_PORT_UNIT},
        {type11, m_unitAddr, kiv::KIV_PORT_UNIT},
        {StrmDrv(kiv::StrmPktCmd_AccessData, 0), 0x7F0000FA, kiv::KIV_PORT_UNIT}, // 127.0.0.250
    };
    const std::vector<uint8_t> busy[] = {StrmDrv(kiv::StrmPktCmd_Status, 0),
                                         StrmDrv(kiv::StrmPktCmd_Status, 3)};
    for (int64_t i = 0; raw >= 0 && i < m_maxDatagrams && !m_stop.load(); ++i) {
        if ((i & 63) == 0) {
            const int64_t now = NowMs();
            if (now > end)
                break;
            // Paced: no further ahead than the rate allows.
            const int64_t due = m_perSecond > 0 ? start + i * 1000 / m_perSecond : now;
            if (due > now)
                std::this_thread::sleep_for(std::chrono::milliseconds(due - now));
        }
        bool sent = false;
        switch (m_kind) {
        case FloodKind::Announcements: // 127.1.0.0 and up: a new address every time
            sent = SendSpoofed(raw, 0x7F010000u + static_cast<uint32_t>(i), kiv::KIV_PORT_UNIT,
                               m_hostPort, Announcement(static_cast<uint32_t>(i)));
            break;
        case FloodKind::Strays: {
            const Stray &st = strays[i % 4];
            sent = SendSpoofed(raw, st.from, st.port, m_hostPort, st.bytes);
            break;
        }
        case FloodKind::Status:
            sent = SendSpoofed(raw, m_unitAddr, kiv::KIV_PORT_UNIT, m_hostPort, busy[i % 2]);
            break;
        }
        if (sent)
            m_sent.fetch_add(1);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50)); // a full buffer drains
    }
    if (raw >= 0)
        close(raw);
}

QuietTrace::QuietTrace()
{
    std::fflush(stdout);
    m_saved = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 1);
        close(null);
    }
}

QuietTrace::~QuietTrace()
{
    std::fflush(stdout);
    if (m_saved >= 0) {
        dup2(m_saved, 1);
        close(m_saved);
    }
}

} // namespace stress
