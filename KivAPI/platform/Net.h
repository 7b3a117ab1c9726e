// SPDX-License-Identifier: Apache-2.0
// Network stack and UDP sockets. Every error code returned or stored here is
// the Winsock number, on every OS, so hosts see the same codes everywhere.
#pragma once

#include <cstdint>

namespace plat
{

// Winsock error numbers that the library relies on by value.
enum : int {
    kErrIntr = 10004, // a blocking receive ended because the socket was closed
    kErrBadFd = 10009,
    kErrAccess = 10013,
    kErrFault = 10014,
    kErrInval = 10022,
    kErrMFile = 10024,
    kErrWouldBlock = 10035,
    kErrNotSock = 10038,
    kErrMsgSize = 10040, // datagram longer than the receive buffer
    kErrAfNoSupport = 10047,
    kErrAddrInUse = 10048,
    kErrAddrNotAvail = 10049,
    kErrNetUnreach = 10051,
    kErrNoBufs = 10055,
    kErrConnRefused = 10061,
    kErrHostUnreach = 10065,
};

// Same layout as the platform's sockaddr_in: port and address in network
// byte order.
struct SockAddrIn {
    uint16_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
};
static_assert(sizeof(SockAddrIn) == 16);

constexpr uint16_t kAfInet = 2;

// Byte order of the socket interface (the hosts we build for are little-endian).
constexpr uint16_t HostToNet16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}
constexpr uint16_t NetToHost16(uint16_t v)
{
    return HostToNet16(v);
}
constexpr uint32_t HostToNet32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr uint32_t NetToHost32(uint32_t v)
{
    return HostToNet32(v);
}

// An opaque socket handle; kNoSocket refers to no socket.
using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

// Network stack start (WSAStartup(0x0202) on Windows, nothing on POSIX).
// Returns 0 or the stack's error code.
int NetStartup();
void NetCleanup();
// Test seam: makes the next NetStartup calls fail with `error` (0 restores).
void SetNetStartupFailureForTest(int error);
// Test seam: successful NetStartup calls not yet matched by a NetCleanup.
int NetReferencesForTest();

// Winsock-numbered error of the last failed socket call on this thread.
int LastSocketError();

SocketHandle SockOpenUdp();                           // kNoSocket on failure
int SockSetRcvBuf(SocketHandle s, int bytes);         // 0 or -1
int SockGetRcvBuf(SocketHandle s, int *bytes);        // 0 or -1
int SockSetBroadcast(SocketHandle s, int on);         // 0 or -1
int SockBind(SocketHandle s, const SockAddrIn &addr); // 0 or -1
// Returns the bytes sent, or -1.
int SockSendTo(SocketHandle s, const void *data, int len, const SockAddrIn &to);
// Returns the datagram's length (0 for an empty one) or -1. A datagram longer
// than `len` is discarded and fails with kErrMsgSize; a receive ended by
// SockClose fails with kErrIntr.
int SockRecvFrom(SocketHandle s, void *buf, int len, SockAddrIn *from);
// Wakes a thread blocked in SockRecvFrom on `s` and releases the socket once
// no call can still be using it.
void SockClose(SocketHandle s);

// inet_addr: dotted text to an address in network byte order; 0xFFFFFFFF for
// malformed text.
uint32_t InetAddr(const char *text);
// Address in network byte order to dotted text (at least 16 bytes).
void InetNtoa(uint32_t addrNet, char out[16]);

} // namespace plat
