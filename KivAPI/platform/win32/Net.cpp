// SPDX-License-Identifier: Apache-2.0
// Winsock UDP sockets behind the same slot handles as on POSIX.
//
// closesocket is what wakes a receive blocked in recvfrom, so SockClose calls
// it at once; the slot is reused only when the last receive has left it, and
// calls other than the receive hold the slot's lock while they use the
// SOCKET, so none of them can reach a SOCKET value that Winsock has already
// given to a new socket. The receive reports a close as 10004 itself: under
// Wine the woken recvfrom says 10022.
#include "platform/Net.h"

#include "platform/Inet.h"
#include "platform/SlotHandle.h"
#include "platform/win32/LastError.h"

#include <atomic>
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace plat
{

namespace
{

using win32::SetSocketError;

enum class SlotState : uint8_t { Free, Open, Closing };

// Zero-initialised static storage: SRWLOCK_INIT, state Free, generation 0
// (read as 1).
struct SocketSlot {
    SRWLOCK lock;
    uint32_t gen;
    SlotState state;
    SOCKET sock;
    int receivers;
};

constexpr uint32_t kSocketSlots = slot::kMaxSlots;

struct SocketTable {
    SRWLOCK allocLock;
    uint32_t nextFree;
    SocketSlot slots[kSocketSlots];
};

SocketTable g_table;
std::atomic<int> g_startupFailure{0};

uint32_t Generation(const SocketSlot &slot)
{
    return slot.gen == 0 ? 1 : slot.gen;
}

SocketSlot *SlotOf(SocketHandle s, uint32_t *gen)
{
    uint32_t index = 0;
    if (!slot::SplitHandle(s, kSocketSlots, &index, gen)) {
        return nullptr;
    }
    return &g_table.slots[index];
}

void FreeLocked(SocketSlot &slot)
{
    slot.sock = INVALID_SOCKET;
    slot.gen = slot::NextGeneration(Generation(slot));
    slot.state = SlotState::Free;
}

int FailWith(int winsockError)
{
    SetSocketError(winsockError);
    return -1;
}

int FailLast()
{
    return FailWith(WSAGetLastError());
}

// Runs `call(SOCKET)` under the slot's shared lock, so a close waits for it.
template <typename Call> int WithSocket(SocketHandle s, Call call)
{
    uint32_t gen = 0;
    SocketSlot *slot = SlotOf(s, &gen);
    if (slot == nullptr) {
        return FailWith(kErrNotSock);
    }
    AcquireSRWLockShared(&slot->lock);
    int result = -1;
    if (slot->state == SlotState::Open && Generation(*slot) == gen) {
        result = call(slot->sock);
    } else {
        SetSocketError(kErrNotSock);
    }
    ReleaseSRWLockShared(&slot->lock);
    return result;
}

SocketHandle AllocateSlot(SOCKET sock)
{
    AcquireSRWLockExclusive(&g_table.allocLock);
    SocketHandle h = kNoSocket;
    for (uint32_t n = 0; n < kSocketSlots && h == kNoSocket; ++n) {
        // Round robin, so that a just-closed slot is the last to be reused.
        const uint32_t index = (g_table.nextFree + n) % kSocketSlots;
        SocketSlot &slot = g_table.slots[index];
        AcquireSRWLockExclusive(&slot.lock);
        if (slot.state == SlotState::Free) {
            slot.gen = Generation(slot);
            slot.state = SlotState::Open;
            slot.sock = sock;
            slot.receivers = 0;
            h = slot::MakeHandle(index, slot.gen);
            g_table.nextFree = (index + 1) % kSocketSlots;
        }
        ReleaseSRWLockExclusive(&slot.lock);
    }
    ReleaseSRWLockExclusive(&g_table.allocLock);
    return h;
}

// Takes the slot for a receive; the SOCKET stays valid in the slot until
// LeaveReceive. INVALID_SOCKET when the handle names no open socket.
SOCKET EnterReceive(SocketSlot *slot, uint32_t gen)
{
    AcquireSRWLockExclusive(&slot->lock);
    SOCKET sock = INVALID_SOCKET;
    if (slot->state == SlotState::Open && Generation(*slot) == gen) {
        ++slot->receivers;
        sock = slot->sock;
    }
    ReleaseSRWLockExclusive(&slot->lock);
    return sock;
}

// True when the socket was closed while the receive was in it.
bool LeaveReceive(SocketSlot *slot)
{
    AcquireSRWLockExclusive(&slot->lock);
    const bool closing = slot->state == SlotState::Closing;
    if (--slot->receivers == 0 && closing) {
        FreeLocked(*slot);
    }
    ReleaseSRWLockExclusive(&slot->lock);
    return closing;
}

} // namespace

// Successful starts not yet released, for the tests.
std::atomic<int> g_netReferences{0};

int NetStartup()
{
    if (const int failure = g_startupFailure.load(); failure != 0) {
        return failure;
    }
    WSADATA data;
    const int err = WSAStartup(0x0202, &data);
    if (err == 0) {
        g_netReferences.fetch_add(1);
    }
    return err;
}

void NetCleanup()
{
    g_netReferences.fetch_sub(1);
    WSACleanup();
}

int NetReferencesForTest()
{
    return g_netReferences.load();
}

void SetNetStartupFailureForTest(int error)
{
    g_startupFailure.store(error);
}

// Windows reports an ICMP "port unreachable" for an earlier send as a failed
// receive (10054) on an unconnected UDP socket; POSIX never does. Turning that
// off keeps the receive thread's behaviour the same on both.
static void IgnoreConnReset(SOCKET sock)
{
    BOOL bReport = FALSE;
    DWORD dwReturned = 0;
    WSAIoctl(sock, SIO_UDP_CONNRESET, &bReport, sizeof bReport, nullptr, 0, &dwReturned, nullptr,
             nullptr);
}

SocketHandle SockOpenUdp()
{
    const SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) {
        FailLast();
        return kNoSocket;
    }
    IgnoreConnReset(sock);
    const SocketHandle s = AllocateSlot(sock);
    if (s == kNoSocket) {
        closesocket(sock);
        FailWith(kErrMFile);
    }
    return s;
}

int SockSetRcvBuf(SocketHandle s, int bytes)
{
    return WithSocket(s, [bytes](SOCKET sock) {
        return setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes),
                          sizeof bytes) == 0
                   ? 0
                   : FailLast();
    });
}

int SockGetRcvBuf(SocketHandle s, int *bytes)
{
    if (bytes == nullptr) {
        return FailWith(kErrFault);
    }
    return WithSocket(s, [bytes](SOCKET sock) {
        int len = sizeof *bytes;
        return getsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(bytes), &len) == 0
                   ? 0
                   : FailLast();
    });
}

int SockSetBroadcast(SocketHandle s, int on)
{
    const BOOL value = on != 0 ? TRUE : FALSE;
    return WithSocket(s, [value](SOCKET sock) {
        return setsockopt(sock, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&value),
                          sizeof value) == 0
                   ? 0
                   : FailLast();
    });
}

int SockBind(SocketHandle s, const SockAddrIn &addr)
{
    return WithSocket(s, [&addr](SOCKET sock) {
        // Windows refuses the broadcast address itself; Wine may not.
        if (addr.sin_addr == 0xFFFFFFFFu) {
            return FailWith(kErrAddrNotAvail);
        }
        const sockaddr_in n = ToNative(addr);
        return bind(sock, reinterpret_cast<const sockaddr *>(&n), sizeof n) == 0 ? 0 : FailLast();
    });
}

int SockSendTo(SocketHandle s, const void *data, int len, const SockAddrIn &to)
{
    if (len < 0 || (data == nullptr && len > 0)) {
        return FailWith(kErrFault);
    }
    return WithSocket(s, [&](SOCKET sock) {
        const sockaddr_in n = ToNative(to);
        const int sent = sendto(sock, static_cast<const char *>(data), len, 0,
                                reinterpret_cast<const sockaddr *>(&n), sizeof n);
        return sent == SOCKET_ERROR ? FailLast() : sent;
    });
}

int SockRecvFrom(SocketHandle s, void *buf, int len, SockAddrIn *from)
{
    uint32_t gen = 0;
    SocketSlot *slot = SlotOf(s, &gen);
    if (slot == nullptr) {
        return FailWith(kErrNotSock);
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return FailWith(kErrFault);
    }
    const SOCKET sock = EnterReceive(slot, gen);
    if (sock == INVALID_SOCKET) {
        return FailWith(kErrNotSock);
    }
    sockaddr_in n{};
    int nlen = sizeof n;
    // A datagram longer than `len` fails with WSAEMSGSIZE and its rest is
    // discarded, as the layer promises.
    const int got =
        recvfrom(sock, static_cast<char *>(buf), len, 0, reinterpret_cast<sockaddr *>(&n), &nlen);
    const int err = got == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (LeaveReceive(slot)) {
        return FailWith(kErrIntr);
    }
    if (got == SOCKET_ERROR) {
        return FailWith(err);
    }
    if (from != nullptr) {
        *from = FromNative(n);
    }
    return got;
}

void SockClose(SocketHandle s)
{
    uint32_t gen = 0;
    SocketSlot *slot = SlotOf(s, &gen);
    if (slot == nullptr) {
        return;
    }
    // Exclusive: waits for the calls that hold the lock shared.
    AcquireSRWLockExclusive(&slot->lock);
    if (slot->state == SlotState::Open && Generation(*slot) == gen) {
        closesocket(slot->sock); // wakes a blocked recvfrom
        if (slot->receivers == 0) {
            FreeLocked(*slot);
        } else {
            slot->state = SlotState::Closing;
        }
    }
    ReleaseSRWLockExclusive(&slot->lock);
}

} // namespace plat
