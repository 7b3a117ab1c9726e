// SPDX-License-Identifier: Apache-2.0
// kivsim's UDP socket on Winsock. The same rules as on POSIX (posix/Socket.cpp):
// every send outside 127.0.0.0/8 is refused unless any requester may be
// answered, a datagram longer than the buffer is cut and reported longer.
// Winsock has no sendmmsg and no MSG_DONTWAIT: datagrams go out one sendto
// each, and the socket is non-blocking, with select for the waits.
#include "Socket.h"

#include <cstring>
#include <mswsock.h>

namespace kivsim
{
namespace
{

// Winsock must be started once per process before any socket call; it is
// released when the process ends.
bool StartWinsock()
{
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string ErrorText(const char *call)
{
    return std::string(call) + ": Winsock error " + std::to_string(WSAGetLastError());
}

SOCKET Handle(int fd)
{
    return static_cast<SOCKET>(static_cast<intptr_t>(fd));
}

} // namespace

// A bind of its own first tells whether another socket holds the address.
// The unit's socket itself shares, as before: under Wine, Linux's rule
// holds, which refuses the shared wildcard listener beside an unshared
// unit socket.
bool UdpSocket::Open(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination,
                     std::string *error)
{
    if (!Bind(addrHostOrder, port, allowAnyDestination, false, error)) {
        return false;
    }
    Close();
    return Bind(addrHostOrder, port, allowAnyDestination, true, error);
}

bool UdpSocket::OpenShared(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination,
                           std::string *error)
{
    return Bind(addrHostOrder, port, allowAnyDestination, true, error);
}

// The listener keeps the wildcard: Windows refuses a bind to the broadcast
// address, and so does Wine.
bool UdpSocket::OpenListener(uint16_t port, bool allowAnyDestination, std::string *error)
{
    return OpenShared(INADDR_ANY, port, allowAnyDestination, error);
}

bool UdpSocket::Bind(uint32_t addrHostOrder, uint16_t port, bool allowAnyDestination, bool share,
                     std::string *error)
{
    Close();
    m_allowAny = allowAnyDestination;
    m_timeoutMs = -1;
    if (!StartWinsock()) {
        *error = "WSAStartup failed";
        return false;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        *error = ErrorText("socket");
        return false;
    }
    // Socket handles are small numbers; the class keeps them as its fd.
    m_fd = static_cast<int>(static_cast<intptr_t>(s));
    const BOOL one = TRUE;
    if (share) {
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    }
    const int buf = 4 << 20; // room for a burst of requests while the unit streams
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&buf), sizeof buf);
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    const sockaddr_in sa = MakeSockaddr(addrHostOrder, port);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        *error = "bind " + AddrText(addrHostOrder) + ":" + std::to_string(port) + ": " +
                 ErrorText("bind");
        Close();
        return false;
    }
    return true;
}

void UdpSocket::Close()
{
    if (m_fd >= 0) {
        ::closesocket(Handle(m_fd));
        m_fd = -1;
    }
}

bool UdpSocket::SendTo(const sockaddr_in &to, const uint8_t *data, size_t len) const
{
    if (m_fd < 0 || (!m_allowAny && !IsLoopback(ntohl(to.sin_addr.s_addr)))) {
        return false;
    }
    const int n =
        ::sendto(Handle(m_fd), reinterpret_cast<const char *>(data), static_cast<int>(len), 0,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return n == static_cast<int>(len);
}

int UdpSocket::SendMany(const sockaddr_in *to, const uint8_t *const *bufs, const size_t *lens,
                        int n) const
{
    int done = 0;
    while (done < n && SendTo(to[done], bufs[done], lens[done])) { // bounded by n
        ++done;
    }
    return done;
}

int UdpSocket::Recv(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen, int /*flags*/) const
{
    int fromLen = sizeof *from;
    const int n = ::recvfrom(Handle(m_fd), reinterpret_cast<char *>(buf), cap, 0,
                             reinterpret_cast<sockaddr *>(from), &fromLen);
    if (n >= 0) {
        *fullLen = n;
        return n;
    }
    // Cut to the buffer: Winsock does not say how long it was, only longer.
    if (WSAGetLastError() == WSAEMSGSIZE) {
        *fullLen = cap + 1;
        return cap;
    }
    return -1;
}

int UdpSocket::RecvFrom(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen) const
{
    return m_fd < 0 ? -1 : Recv(buf, cap, from, fullLen, 0);
}

int UdpSocket::RecvWait(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen, int timeoutMs)
{
    if (m_fd >= 0 && timeoutMs > 0 && !WaitReadable(timeoutMs)) {
        return -1;
    }
    return RecvFrom(buf, cap, from, fullLen);
}

bool UdpSocket::EnableDestination()
{
    const DWORD one = 1;
    return m_fd >= 0 && ::setsockopt(Handle(m_fd), IPPROTO_IP, IP_PKTINFO,
                                     reinterpret_cast<const char *>(&one), sizeof one) == 0;
}

// Winsock gives the packet information only to WSARecvMsg, which is an
// extension looked up through the socket.
int UdpSocket::RecvFromTo(uint8_t *buf, int cap, sockaddr_in *from, int *fullLen,
                          uint32_t *toHostOrder) const
{
    if (m_fd < 0) {
        return -1;
    }
    LPFN_WSARECVMSG recvMsg = nullptr;
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    if (::WSAIoctl(Handle(m_fd), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg,
                   sizeof recvMsg, &got, nullptr, nullptr) != 0 ||
        recvMsg == nullptr) {
        return -1;
    }
    WSABUF data{static_cast<ULONG>(cap), reinterpret_cast<char *>(buf)};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    WSAMSG msg{};
    msg.name = reinterpret_cast<sockaddr *>(from);
    msg.namelen = sizeof *from;
    msg.lpBuffers = &data;
    msg.dwBufferCount = 1;
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
    DWORD n = 0;
    if (recvMsg(Handle(m_fd), &msg, &n, nullptr, nullptr) != 0) {
        if (WSAGetLastError() != WSAEMSGSIZE) {
            return -1;
        }
        n = static_cast<DWORD>(cap) + 1; // cut: only "longer" is known
    }
    *toHostOrder = 0; // unknown: matches no unit and is no broadcast
    for (WSACMSGHDR *c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info{};
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            *toHostOrder = ntohl(info.ipi_addr.s_addr);
        }
    }
    *fullLen = static_cast<int>(n);
    return static_cast<int>(n) < cap ? static_cast<int>(n) : cap;
}

bool UdpSocket::WaitReadable(int timeoutMs) const
{
    if (m_fd < 0) {
        return false;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Handle(m_fd), &readable);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &tv) > 0;
}

} // namespace kivsim
