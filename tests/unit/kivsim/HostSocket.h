// SPDX-License-Identifier: Apache-2.0
// The test plays the library: a UDP socket on 127.0.0.1 that sends requests
// to simulated units and collects what they answer.
#pragma once

#include "protocol/Protocol.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kivsimtest
{

// Plays the host side of the protocol over a real UDP socket. The builder functions produce
// request bytes, HostSocket sends them to a unit's port, and Recv or RecvUntil returns the answers
// as Datagram values with the sender's address. Datagram decodes the header type and the stream
// record on demand. Failures come back as false or an empty optional rather than as exceptions, so
// the caller has to check them.
struct Datagram {
    std::vector<uint8_t> bytes;
    std::string fromAddr;
    uint16_t fromPort = 0;

    // A datagram too short to hold the type byte reports 0.
    uint8_t Type() const { return bytes.size() > 4 ? bytes[4] : 0; }
    // The record's fields, unpacked so that test macros may bind to them.
    struct Fields {
        uint8_t bCmd, bAccess;
        uint16_t wFlags;
        int64_t qLba, qCount;
        uint16_t wParam;
        uint8_t bParam;
        uint8_t abUnitStatus[2];
        uint16_t wUnitSize, wResult;
    };
    // Copies the record out instead of casting, because it starts right behind a 7-byte header and
    // may be misaligned. A datagram shorter than header plus record yields all zeros, so check the
    // size where a zero could pass for a real value.
    Fields Rec() const
    {
        kiv::StrmDrvPkt r{};
        if (bytes.size() >= static_cast<size_t>(kiv::kStrmDataOffset)) {
            std::memcpy(&r, bytes.data() + kiv::kPktHdrSize, sizeof r);
        }
        return Fields{r.bCmd,      r.bAccess, r.wFlags, r.qLba,
                      r.qCount,    r.wParam,  r.bParam, {r.abUnitStatus[0], r.abUnitStatus[1]},
                      r.wUnitSize, r.wResult};
    }
    // Valid only for datagrams of at least kStrmDataOffset bytes. The pointer refers into bytes
    // and dies with that buffer.
    const uint8_t *Data() const { return bytes.data() + kiv::kStrmDataOffset; }
};

class HostSocket
{
  public:
    // Opens and binds the socket; port 0 lets the kernel choose one. A failed bind does not throw
    // but shows in Bound().
    explicit HostSocket(const char *addr = "127.0.0.1", uint16_t port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Without SO_BROADCAST the kernel refuses to send to 255.255.255.255.
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        const int buf = 8 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, addr, &sa.sin_addr);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        // Reads the address back, since with port 0 the real port is known only after the bind.
        socklen_t len = sizeof sa;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_addr = addr;
    }
    ~HostSocket() { ::close(m_fd); }

    bool Bound() const { return m_bound; }
    uint16_t Port() const { return m_port; }
    const std::string &Addr() const { return m_addr; }

    // True means the kernel accepted the whole datagram, not that a unit received it.
    bool SendTo(const std::string &addr, uint16_t port, const std::vector<uint8_t> &bytes) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sa),
                        sizeof sa) == static_cast<ssize_t>(bytes.size());
    }
    bool SendToUnit(const std::string &addr, const std::vector<uint8_t> &bytes) const
    {
        return SendTo(addr, kiv::KIV_PORT_UNIT, bytes);
    }

    // The next datagram within timeoutMs.
    std::optional<Datagram> Recv(int timeoutMs) const
    {
        pollfd p{m_fd, POLLIN, 0};
        // Zero is a timeout and a negative value an error; both count as no datagram.
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return std::nullopt;
        }
        Datagram d;
        // A longer datagram would be cut to this size by recvfrom.
        d.bytes.resize(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, d.bytes.data(), d.bytes.size(), 0,
                                     reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        // Shrinks the buffer to what arrived, so tests can compare sizes. An empty datagram still
        // returns a value, not nullopt.
        d.bytes.resize(static_cast<size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        d.fromAddr = text;
        d.fromPort = ntohs(from.sin_port);
        return d;
    }

    // Datagrams until `stop` says the last one ends the run, or nothing comes
    // for timeoutMs; at most `limit`.
    template <typename Stop>
    std::vector<Datagram> RecvUntil(Stop stop, int timeoutMs = 2000, size_t limit = 100000) const
    {
        std::vector<Datagram> got;
        while (got.size() < limit) {
            // The timeout starts anew for each datagram, so against a steady sender only stop or
            // limit ends the loop.
            std::optional<Datagram> d = Recv(timeoutMs);
            if (!d) {
                break;
            }
            got.push_back(*d);
            // The datagram that ends the run has already been stored and is part of the result.
            if (stop(got.back())) {
                break;
            }
        }
        return got;
    }

  private:
    int m_fd = -1;
    bool m_bound = false;
    uint16_t m_port = 0;
    std::string m_addr;
};

// Requests as the library builds them.
inline std::vector<uint8_t> StrmDrv(const kiv::StrmDrvPkt &rec,
                                    const std::vector<uint8_t> &data = {})
{
    kiv::PktHdr h{};
    h.bSignature = 2;
    // The length covers header, record and data: 36 + 1024 = 1060 for two units of 512 bytes. It
    // has to fit in 16 bits.
    h.wLength = static_cast<uint16_t>(kiv::kStrmDataOffset + data.size());
    h.wType = kiv::PktType_StrmDrv;
    // The 7-byte header and the 29-byte record fill these 36 bytes exactly.
    uint8_t head[kiv::kStrmDataOffset];
    std::memcpy(head, &h, sizeof h);
    std::memcpy(head + kiv::kPktHdrSize, &rec, sizeof rec);
    std::vector<uint8_t> d(data.size() + sizeof head);
    std::memcpy(d.data(), head, sizeof head);
    for (size_t i = 0; i < data.size(); ++i) {
        d[sizeof head + i] = data[i];
    }
    return d;
}

// Status and cancel requests: 02 24 00 00 06 00 00, bCmd, then 28 zeros.
inline std::vector<uint8_t> Bare(uint8_t bCmd)
{
    std::vector<uint8_t> d(kiv::kStrmDataOffset, 0);
    d[0] = 2;
    // 36 fits in the low length byte, so the high byte at index 2 stays zero.
    d[1] = kiv::kStrmDataOffset;
    d[4] = kiv::PktType_StrmDrv;
    d[7] = bCmd;
    return d;
}

// The count is in units of unitSize, not in bytes. Nothing here compares it with data.size(), so
// the caller must keep the two consistent for a write.
inline std::vector<uint8_t> Access(uint8_t bAccess, int64_t lba, int64_t count, uint16_t unitSize,
                                   const std::vector<uint8_t> &data = {}, uint16_t flags = 0)
{
    kiv::StrmDrvPkt r{};
    r.bCmd = kiv::StrmPktCmd_AccessData;
    r.bAccess = bAccess;
    r.wFlags = flags;
    r.qLba = lba;
    r.qCount = count;
    r.wUnitSize = unitSize;
    return StrmDrv(r, data);
}

inline std::vector<uint8_t> Discover()
{
    std::vector<uint8_t> d(kiv::kDiscoverServiceSize, 0);
    d[0] = 2;
    d[1] = kiv::kDiscoverServiceSize;
    d[4] = kiv::PktType_ServiceReq;
    d[7] = kiv::kServiceCmd_DiscoverService;
    return d;
}

constexpr uint8_t kRead = 1;

} // namespace kivsimtest
