// SPDX-License-Identifier: Apache-2.0
// Test helpers for the stream engine's own tests: a plain POSIX UDP socket
// that plays a unit (or just holds a port), datagram builders, and a bounded
// wait. Only loopback addresses are used.
#pragma once

#include "platform/Net.h"
#include "protocol/Protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace enginetest
{

inline plat::SockAddrIn Loopback(uint8_t last, uint16_t port)
{
    plat::SockAddrIn a{};
    a.sin_family = plat::kAfInet;
    a.sin_port = plat::HostToNet16(port);
    a.sin_addr = plat::HostToNet32(0x7F000000u | last);
    return a;
}

// Polls `cond` every 5 ms for at most `timeoutMs`.
inline bool WaitFor(const std::function<bool()> &cond, int timeoutMs = 3000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A UDP socket bound to 127.0.0.x (or 0.0.0.0 for x = 0) and a port.
class UdpPeer
{
  public:
    UdpPeer(uint8_t last, uint16_t port, bool reuse = false)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return;
        }
        const int one = 1;
        if (reuse) {
            setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        timeval tv{2, 0}; // every receive is bounded
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = last == 0 ? htonl(INADDR_ANY) : htonl(0x7F000000u | last);
        m_bound = bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~UdpPeer()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool Bound() const { return m_bound; }

    // Sends to 127.0.0.1:port.
    bool SendTo(uint16_t port, const std::vector<uint8_t> &bytes) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof a) == static_cast<ssize_t>(bytes.size());
    }

    // One datagram, or an empty vector after the 2 s bound.
    std::vector<uint8_t> Receive(uint16_t *fromPort = nullptr) const
    {
        std::vector<uint8_t> buf(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (fromPort != nullptr) {
            *fromPort = ntohs(from.sin_port);
        }
        return buf;
    }

  private:
    int m_fd = -1;
    bool m_bound = false;
};

// A 654-byte unit record whose texts and numbers identify it.
inline std::vector<uint8_t> InfoRecord(const std::string &str1, uint32_t dwZek = 0)
{
    std::vector<uint8_t> info(kiv::kKivInfoSize, 0);
    std::memcpy(info.data() + kiv::kivinfo::szKivStr1, str1.data(),
                std::min<size_t>(str1.size(), kiv::kivinfo::szKivStr1Size));
    kiv::StoreLe32(info.data() + kiv::kivinfo::dwZek, dwZek);
    for (size_t i = kiv::kivinfo::abUnitData; i < info.size(); ++i) {
        info[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return info;
}

// A complete announcement: header, then the record.
inline std::vector<uint8_t> Announcement(const std::vector<uint8_t> &info)
{
    std::vector<uint8_t> d(kiv::kPktHdrSize, 0);
    d[0] = kiv::kSignature;
    kiv::StoreLe16(d.data() + 1, static_cast<uint16_t>(kiv::kUnitInfoPktSize));
    d[4] = kiv::PktType_UnitInfo;
    d.insert(d.end(), info.begin(), info.end());
    return d;
}

} // namespace enginetest
