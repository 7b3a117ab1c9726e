// SPDX-License-Identifier: Apache-2.0
// A small UDP socket for the simulator: posix/Socket.cpp on POSIX, win32/Socket.cpp
// on Windows. Every call but RecvWait is non-blocking; RecvWait blocks for a
// while, so that an idle unit sleeps in recvfrom itself and a request costs
// no poll before it. Every send
// is refused unless its destination is in 127.0.0.0/8 or the socket was
// opened to answer any requester: the simulator never speaks off the machine
// by accident.
#pragma once

#include "Sim.h"
#include "SocketHeaders.h"

#include <cstdint>
#include <string>

namespace kivsim
{

constexpr uint32_t kLoopbackNet = 0x7F000000u; // 127.0.0.0/8, host order

inline bool IsLoopback(uint32_t addrHostOrder)
{
    return (addrHostOrder >> 24) == 0x7F;
}

// "127.0.0.2" -> host order; false for malformed text.
bool ParseAddr(const std::string &text, uint32_t *addrHostOrder);
std::string AddrText(uint32_t addrHostOrder);
sockaddr_in MakeSockaddr(uint32_t addrHostOrder, uint16_t port);
Endpoint ToEndpoint(const sockaddr_in &sa);
bool ToSockaddr(const Endpoint &e, sockaddr_in *out);

class UdpSocket
{
  public:
    UdpSocket() = default;
    ~UdpSocket() { Close(); }
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // Binds addr:port, failing when another socket holds it, so that a
    // second simulator started on a unit's address fails instead of sharing
    // its requests; *error gets the reason on failure.
    bool Open(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination, std::string *error);
    // The same with SO_REUSEADDR, for what several simulators may hold at
    // once: the broadcast listener and one-shot senders.
    bool OpenShared(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination,
                    std::string *error);
    // The broadcast listener, shared: bound where it hears discovery
    // broadcasts yet overlaps no unit's address, where the system would
    // refuse a unit's own bind beside it.
    bool OpenListener(uint16_t port, bool allowAnyDestination, std::string *error);
    void Close();
    int Fd() const { return m_fd; }
    // True when the datagram went to the stack whole.
    bool SendTo(const sockaddr_in &to, const uint8_t *data, size_t len) const;
    // Sends n datagrams in as few calls as the kernel allows; returns how
    // many went out. Each destination obeys the same rule as SendTo.
    int SendMany(const sockaddr_in *to, const uint8_t *const *bufs, const size_t *lens,
                 int n) const;
    // Non-blocking: the datagram length, or -1 when nothing is waiting.
    // A datagram longer than `cap` is cut; *fullLen gets its real length.
    int RecvFrom(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen) const;
    // The same, but waits up to timeoutMs (> 0) for a datagram to come.
    int RecvWait(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen, int timeoutMs);
    // Waits up to timeoutMs for a datagram, without taking it.
    bool WaitReadable(int timeoutMs) const;
    // For a socket bound to any address: RecvFrom that also tells the
    // address the datagram was sent to (host order). Needs EnableDestination.
    bool EnableDestination();
    int RecvFromTo(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen,
                   uint32_t *toHostOrder) const;

  private:
    bool Bind(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination, bool share,
              std::string *error);
    int Recv(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen, int flags) const;

    int m_fd = -1;
    bool m_allowAny = false;
    int m_timeoutMs = -1; // the SO_RCVTIMEO set last, so it is set only when it changes
};

} // namespace kivsim
