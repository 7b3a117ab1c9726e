// SPDX-License-Identifier: Apache-2.0
// UDP sockets on POSIX with the meaning they have under Winsock.
//
// A socket lives in a slot of a static table. Every call takes the slot for
// the time it uses the fd; SockClose shuts the socket down, which wakes a
// blocked receive, and the fd is closed by whichever call leaves the slot
// last. So an fd number is never closed while another thread may still pass
// it to the kernel, and a stale handle finds a newer generation and fails.
#include "platform/Net.h"

#include "platform/Inet.h"
#include "platform/SlotHandle.h"
#include "platform/posix/ErrorMap.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat
{

namespace
{

using posix::SetSocketError;

enum class SlotState : uint8_t { Free, Open, Closing };

struct SocketSlot {
    std::mutex mutex;
    uint32_t gen = 1;
    SlotState state = SlotState::Free;
    int fd = -1;
    int users = 0;
};

constexpr uint32_t kSocketSlots = slot::kMaxSlots;

struct SocketTable {
    std::mutex allocMutex; // taken before a slot's mutex, never after
    uint32_t nextFree = 0;
    SocketSlot slots[kSocketSlots];
};

// Never destroyed: the stream may close its socket during static destruction.
SocketTable &Table()
{
    static SocketTable *table = new SocketTable;
    return *table;
}

std::atomic<int> g_startupFailure{0};

// A slot taken for one call; the fd stays open until the last taker leaves.
class SlotUse
{
  public:
    explicit SlotUse(SocketHandle s)
    {
        uint32_t index = 0;
        uint32_t gen = 0;
        if (!slot::SplitHandle(s, kSocketSlots, &index, &gen)) {
            return;
        }
        SocketSlot &slot = Table().slots[index];
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.gen == gen && slot.state == SlotState::Open) {
            ++slot.users;
            m_slot = &slot;
            m_fd = slot.fd;
        }
    }
    ~SlotUse() { Leave(); }
    SlotUse(const SlotUse &) = delete;
    SlotUse &operator=(const SlotUse &) = delete;

    bool Valid() const { return m_slot != nullptr; }
    int Fd() const { return m_fd; }

    // Leaves the slot; true when the socket was closed meanwhile.
    bool Leave()
    {
        if (m_slot == nullptr) {
            return false;
        }
        std::lock_guard<std::mutex> lock(m_slot->mutex);
        const bool closing = m_slot->state == SlotState::Closing;
        if (--m_slot->users == 0 && closing) {
            ReleaseLocked(*m_slot);
        }
        m_slot = nullptr;
        return closing;
    }

    static void ReleaseLocked(SocketSlot &slot)
    {
        ::close(slot.fd);
        slot.fd = -1;
        slot.gen = slot::NextGeneration(slot.gen);
        slot.state = SlotState::Free;
    }

  private:
    SocketSlot *m_slot = nullptr;
    int m_fd = -1;
};

// Fails the call with the Winsock meaning of errno.
int FailErrno()
{
    SetSocketError(posix::WinsockErrorFromErrno(errno));
    return -1;
}

int FailWith(int winsockError)
{
    SetSocketError(winsockError);
    return -1;
}

SocketHandle AllocateSlot(int fd)
{
    SocketTable &t = Table();
    std::lock_guard<std::mutex> alloc(t.allocMutex);
    for (uint32_t n = 0; n < kSocketSlots; ++n) {
        // Round robin, so that a just-closed slot is the last to be reused.
        const uint32_t index = (t.nextFree + n) % kSocketSlots;
        SocketSlot &slot = t.slots[index];
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.state == SlotState::Free) {
            slot.state = SlotState::Open;
            slot.fd = fd;
            slot.users = 0;
            t.nextFree = (index + 1) % kSocketSlots;
            return slot::MakeHandle(index, slot.gen);
        }
    }
    return kNoSocket;
}

int SetIntOption(SocketHandle s, int level, int name, int value)
{
    SlotUse use(s);
    if (!use.Valid()) {
        return FailWith(kErrNotSock);
    }
    if (setsockopt(use.Fd(), level, name, &value, sizeof value) != 0) {
        return FailErrno();
    }
    return 0;
}

} // namespace

// Balances of the stack's start and release, as on Windows, for the tests.
std::atomic<int> g_netReferences{0};

int NetStartup()
{
    const int failure = g_startupFailure.load();
    if (failure == 0) {
        g_netReferences.fetch_add(1);
    }
    return failure;
}

void NetCleanup()
{
    g_netReferences.fetch_sub(1);
}

int NetReferencesForTest()
{
    return g_netReferences.load();
}

void SetNetStartupFailureForTest(int error)
{
    g_startupFailure.store(error);
}

SocketHandle SockOpenUdp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        FailErrno();
        return kNoSocket;
    }
    const SocketHandle s = AllocateSlot(fd);
    if (s == kNoSocket) {
        ::close(fd);
        FailWith(kErrMFile);
    }
    return s;
}

int SockSetRcvBuf(SocketHandle s, int bytes)
{
    // SO_RCVBUFFORCE passes net.core.rmem_max but needs CAP_NET_ADMIN.
    if (SetIntOption(s, SOL_SOCKET, SO_RCVBUFFORCE, bytes) == 0) {
        return 0;
    }
    return SetIntOption(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

int SockGetRcvBuf(SocketHandle s, int *bytes)
{
    SlotUse use(s);
    if (!use.Valid()) {
        return FailWith(kErrNotSock);
    }
    if (bytes == nullptr) {
        return FailWith(kErrFault);
    }
    socklen_t len = sizeof *bytes;
    if (getsockopt(use.Fd(), SOL_SOCKET, SO_RCVBUF, bytes, &len) != 0) {
        return FailErrno();
    }
    return 0;
}

int SockSetBroadcast(SocketHandle s, int on)
{
    return SetIntOption(s, SOL_SOCKET, SO_BROADCAST, on != 0 ? 1 : 0);
}

int SockBind(SocketHandle s, const SockAddrIn &addr)
{
    SlotUse use(s);
    if (!use.Valid()) {
        return FailWith(kErrNotSock);
    }
    // Winsock refuses the broadcast address and multicast groups (224/4);
    // Linux would bind a socket that hears broadcasts or that group only.
    if (addr.sin_addr == 0xFFFFFFFFu || (NetToHost32(addr.sin_addr) >> 28) == 0xE) {
        return FailWith(kErrAddrNotAvail);
    }
    const sockaddr_in n = ToNative(addr);
    if (bind(use.Fd(), reinterpret_cast<const sockaddr *>(&n), sizeof n) != 0) {
        return FailErrno();
    }
    return 0;
}

int SockSendTo(SocketHandle s, const void *data, int len, const SockAddrIn &to)
{
    SlotUse use(s);
    if (!use.Valid()) {
        return FailWith(kErrNotSock);
    }
    if (len < 0 || (data == nullptr && len > 0)) {
        return FailWith(kErrFault);
    }
    const sockaddr_in n = ToNative(to);
    for (;;) {
        const ssize_t sent = sendto(use.Fd(), data, static_cast<size_t>(len), MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr *>(&n), sizeof n);
        if (sent >= 0) {
            return static_cast<int>(sent);
        }
        if (errno != EINTR) {
            const int err = errno;
            // A send that met SockClose fails as any later send on the
            // handle does, not with the EPIPE of the shut-down socket.
            return use.Leave() ? FailWith(kErrNotSock)
                               : FailWith(posix::WinsockErrorFromErrno(err));
        }
    }
}

int SockRecvFrom(SocketHandle s, void *buf, int len, SockAddrIn *from)
{
    SlotUse use(s);
    if (!use.Valid()) {
        return FailWith(kErrNotSock);
    }
    if (len < 0 || (buf == nullptr && len > 0)) {
        return FailWith(kErrFault);
    }
    sockaddr_in n{};
    socklen_t nlen = sizeof n;
    ssize_t got = 0;
    do {
        // MSG_TRUNC makes the kernel report the datagram's real length.
        got = recvfrom(use.Fd(), buf, static_cast<size_t>(len), MSG_TRUNC,
                       reinterpret_cast<sockaddr *>(&n), &nlen);
    } while (got < 0 && errno == EINTR);
    const int err = errno;
    // A receive woken by SockClose returns 0 from the shut-down socket:
    // that is the close, not an empty datagram.
    if (use.Leave()) {
        return FailWith(kErrIntr);
    }
    if (got < 0) {
        return FailWith(posix::WinsockErrorFromErrno(err));
    }
    if (got > len) {
        return FailWith(kErrMsgSize);
    }
    if (from != nullptr) {
        *from = FromNative(n);
    }
    return static_cast<int>(got);
}

void SockClose(SocketHandle s)
{
    uint32_t index = 0;
    uint32_t gen = 0;
    if (!slot::SplitHandle(s, kSocketSlots, &index, &gen)) {
        return;
    }
    SocketSlot &slot = Table().slots[index];
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.gen != gen || slot.state != SlotState::Open) {
        return;
    }
    if (slot.users == 0) {
        SlotUse::ReleaseLocked(slot);
        return;
    }
    slot.state = SlotState::Closing;
    // On an unconnected UDP socket this reports ENOTCONN, yet it marks the
    // socket shut down and wakes every receive blocked in it.
    shutdown(slot.fd, SHUT_RDWR);
}

} // namespace plat
