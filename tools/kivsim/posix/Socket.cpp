// SPDX-License-Identifier: Apache-2.0
#include "Socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kivsim
{

bool UdpSocket::Open(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination,
                     std::string *error)
{
    return Bind(addrHostOrder, port, allowAnyDestination, false, error);
}

bool UdpSocket::OpenShared(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination,
                           std::string *error)
{
    return Bind(addrHostOrder, port, allowAnyDestination, true, error);
}

// Linux refuses a bind of 127.0.0.2:port beside one of 0.0.0.0:port unless
// both share, which would let two simulators share a unit's address too;
// the broadcast address itself overlaps no unit's.
bool UdpSocket::OpenListener(uint16_t port, bool allowAnyDestination, std::string *error)
{
    return OpenShared(INADDR_BROADCAST, port, allowAnyDestination, error);
}

bool UdpSocket::Bind(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination, bool share,
                     std::string *error)
{
    Close();
    m_allowAny = allowAnyDestination;
    m_timeoutMs = -1;
    // Blocking, for RecvWait; every other call passes MSG_DONTWAIT.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    if (share) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    // Room for a burst of requests while the unit streams.
    const int buf = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    const sockaddr_in sa = MakeSockaddr(addrHostOrder, port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        *error = "bind " + AddrText(addrHostOrder) + ":" + std::to_string(port) + ": " +
                 std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

void UdpSocket::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool UdpSocket::SendTo(const sockaddr_in &to, const uint8_t *data, size_t len) const
{
    if (m_fd < 0 || (!m_allowAny && !IsLoopback(ntohl(to.sin_addr.s_addr)))) {
        return false;
    }
    const ssize_t n =
        ::sendto(m_fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return n == static_cast<ssize_t>(len);
}

int UdpSocket::SendMany(const sockaddr_in *to, const uint8_t *const *bufs, const size_t *lens,
                        int n) const
{
    constexpr int kMax = 64;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    int done = 0;
    while (done < n) { // bounded: every turn sends or ends
        int k = 0;
        for (; k < kMax && done + k < n; ++k) {
            const int i = done + k;
            if (!m_allowAny && !IsLoopback(ntohl(to[i].sin_addr.s_addr))) {
                break;
            }
            iov[k] = iovec{const_cast<uint8_t *>(bufs[i]), lens[i]};
            msgs[k] = mmsghdr{};
            msgs[k].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to[i]);
            msgs[k].msg_hdr.msg_namelen = sizeof to[i];
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
        }
        const int sent =
            k > 0 ? ::sendmmsg(m_fd, msgs, static_cast<unsigned>(k), MSG_DONTWAIT) : -1;
        if (sent <= 0) {
            return done;
        }
        done += sent;
    }
    return done;
}

int UdpSocket::Recv(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen, int flags) const
{
    socklen_t fromLen = sizeof *from;
    const ssize_t n = ::recvfrom(m_fd, buf, static_cast<size_t>(cap), MSG_TRUNC | flags,
                                 reinterpret_cast<sockaddr *>(from), &fromLen);
    if (n < 0) {
        return -1;
    }
    *fullLen = static_cast<int>(n);
    return static_cast<int>(n < cap ? n : cap);
}

int UdpSocket::RecvFrom(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen) const
{
    return Recv(buf, cap, from, fullLen, MSG_DONTWAIT);
}

bool UdpSocket::WaitReadable(int timeoutMs) const
{
    pollfd p{m_fd, POLLIN, 0};
    return m_fd >= 0 && ::poll(&p, 1, timeoutMs) > 0;
}

int UdpSocket::RecvWait(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen, int timeoutMs)
{
    if (m_fd < 0 || timeoutMs <= 0) {
        return RecvFrom(buf, cap, from, fullLen);
    }
    if (timeoutMs != m_timeoutMs) {
        const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            return RecvFrom(buf, cap, from, fullLen);
        }
        m_timeoutMs = timeoutMs;
    }
    return Recv(buf, cap, from, fullLen, 0);
}

bool UdpSocket::EnableDestination()
{
    const int one = 1;
    return m_fd >= 0 && ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
}

int UdpSocket::RecvFromTo(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen,
                          uint32_t *toHostOrder) const
{
    iovec iov{buf, static_cast<size_t>(cap)};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof *from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        return -1;
    }
    *toHostOrder = 0; // unknown: matches no unit and is no broadcast
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            *toHostOrder = ntohl(info.ipi_addr.s_addr);
        }
    }
    *fullLen = static_cast<int>(n);
    return static_cast<int>(n < cap ? n : cap);
}

} // namespace kivsim
