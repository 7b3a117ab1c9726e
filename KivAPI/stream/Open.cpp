// SPDX-License-Identifier: Apache-2.0
// Opening and closing the stream: the socket and its options, the adapter
// address from the registry, the port search, the two workers and the event.
#include "KivSettings.h"
#include "platform/Registry.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "stream/QueueSetting.h"
#include "trace/Trace.h"

#include <cstring>

namespace
{

constexpr uint32_t kMalformedAddr = 0xFFFFFFFFu; // what inet_addr gives for malformed text

// Converts the value read from the registry. A full buffer without a
// terminator has no end we could trust: it counts as malformed text.
uint32_t AdapterAddrOf(const uint8_t *pText, uint32_t nSize)
{
    if (std::memchr(pText, 0, nSize) == nullptr) {
        return kMalformedAddr;
    }
    return plat::InetAddr(reinterpret_cast<const char *>(pText));
}

// Opens the setting's key for reading and writing, as an administrator's
// host may; a host without the right to change the setting still reads it.
bool OpenAdapterKey(plat::RegKey *key, bool *pbWritable)
{
    const char *pszKey = kivsettings::kKey;
    *pbWritable = plat::RegOpenLocalMachineKey(pszKey, plat::kRegKeyReadWrite, key) == 0;
    return *pbWritable || plat::RegOpenLocalMachineKey(pszKey, plat::kRegKeyRead, key) == 0;
}

// The adapter address to bind to, in network byte order; 0 for any address.
// A missing value is written as an empty string, so that the setting is
// there to be edited. A value that exists but cannot be used (too long,
// unreadable) is the site's and stays as it is.
uint32_t ReadAdapterAddr(plat::RegKey key, bool bWritable)
{
    uint8_t abText[kivsettings::kValueBufferSize] = {}; // cleared: shorter data end in zeros
    uint32_t nSize = sizeof(abText);
    uint32_t addr = 0;
    const int err = plat::RegQueryValue(key, kivsettings::kAdapterValue, abText, &nSize);
    if (err == 0) {
        if (nSize > 0 && abText[0] != 0) {
            addr = AdapterAddrOf(abText, sizeof(abText));
        }
    } else if (err == plat::kRegErrNotFound && bWritable) {
        const uint8_t abEmpty[1] = {0};
        plat::RegSetValue(key, kivsettings::kAdapterValue, plat::kRegSz, abEmpty, sizeof(abEmpty));
    }
    return addr;
}

// A number's value, read as the adapter's is, into a buffer of the same
// size; only ever read: a missing value is not created.
SettingText ReadSettingValue(plat::RegKey key, const char *pszName)
{
    SettingText setting;
    uint8_t abText[kivsettings::kValueBufferSize] = {};
    uint32_t nSize = sizeof(abText);
    const int err = plat::RegQueryValue(key, pszName, abText, &nSize);
    if (err == plat::kRegErrNotFound) {
        return setting;
    }
    if (err != 0) {
        setting.kind = SettingText::Kind::Unreadable;
        setting.error = err;
        return setting;
    }
    // The text ends at its terminator; without one, all of it counts, and
    // it will not read as a number.
    const auto *pEnd = static_cast<const uint8_t *>(std::memchr(abText, 0, nSize));
    setting.kind = SettingText::Kind::Text;
    setting.text.assign(reinterpret_cast<const char *>(abText),
                        pEnd != nullptr ? static_cast<size_t>(pEnd - abText) : nSize);
    return setting;
}

// The settings from one opening of their key.
uint32_t ReadSettings(SettingText *pRecovery, SettingText *pQueue)
{
    plat::RegKey key = plat::kNoKey;
    bool bWritable = false;
    if (!OpenAdapterKey(&key, &bWritable)) {
        return 0;
    }
    const uint32_t addr = ReadAdapterAddr(key, bWritable);
    *pRecovery = ReadSettingValue(key, kivsettings::kRecoveryValue);
    *pQueue = ReadSettingValue(key, kivsettings::kQueueBlocksValue);
    plat::RegCloseKey(key);
    return addr;
}

// Waits for a worker's acknowledgement: the flag raised again. At least one
// sleep; nAckWaitMs < 0 waits without end.
void AwaitAcknowledgement(std::atomic<uint8_t> &bRun, int32_t nAckWaitMs)
{
    int64_t nWaitedMs = 0;
    do {
        plat::SleepMs(policy::kCloseAckPollMs);
        nWaitedMs += policy::kCloseAckPollMs;
    } while (bRun.load() == 0 && (nAckWaitMs < 0 || nWaitedMs < nAckWaitMs));
}

// The run flag is raised before the thread starts: a close that comes
// before the worker ran its first instruction still finds it to stop.
bool StartWorker(std::atomic<uint8_t> &bRun, plat::ThreadProc proc, CKivDataStrm &s,
                 plat::ThreadHandle *phThread, uint32_t *pdwId)
{
    bRun.store(1);
    *phThread = plat::ThreadStart(proc, &s, pdwId);
    if (*phThread == plat::kNoThread) {
        bRun.store(0);
        return false;
    }
    return true;
}

} // namespace

void CKivDataStrm::ReleaseSocket()
{
    const plat::SocketHandle h = m_Socket.exchange(plat::kNoSocket);
    if (h != plat::kNoSocket) {
        plat::SockClose(h);
    }
}

// Creates the UDP socket with its receive buffer and broadcast options.
bool CKivDataStrm::CreateSocket()
{
    const plat::SocketHandle h = plat::SockOpenUdp();
    if (h == plat::kNoSocket) {
        TracePrintf("socket() failed with error %d\n", plat::LastSocketError());
        return false;
    }
    m_Socket.store(h);
    if (plat::SockSetRcvBuf(h, policy::kSocketRecvBufferBytes) != 0) {
        TracePrintf("setsockopt() failed with error %d\n", plat::LastSocketError());
        return false;
    }
    int nRcvBuf = 0; // the platform may have capped it
    if (plat::SockGetRcvBuf(h, &nRcvBuf) != 0) {
        TracePrintf("getsockopt() failed with error %d\n", plat::LastSocketError());
        return false;
    }
    if (plat::SockSetBroadcast(h, 1) != 0) {
        TracePrintf("setsockopt() failed with error %d\n", plat::LastSocketError());
        return false;
    }
    return true;
}

// Binds m_LocalAddr, trying each port from m_wLocalPort up to the last one
// once while the port is in use.
bool CKivDataStrm::BindLocalPort()
{
    for (;;) {
        m_LocalAddr.sin_port = plat::HostToNet16(m_wLocalPort);
        if (plat::SockBind(m_Socket.load(), m_LocalAddr) == 0) {
            return true;
        }
        const int err = plat::LastSocketError();
        if (err != plat::kErrAddrInUse || m_wLocalPort >= policy::kLocalPortLast) {
            TracePrintf("bind() failed with error %d\n", err);
            return false;
        }
        ++m_wLocalPort;
    }
}

void CKivDataStrm::StopTimerThread(int32_t nAckWaitMs)
{
    if (m_bTimerRun.load() == 0) {
        return;
    }
    m_bTimerRun.store(0);
    AwaitAcknowledgement(m_bTimerRun, nAckWaitMs);
    m_bTimerRun.store(0);
    plat::ThreadClose(m_hTimerThread, policy::kThreadEndWaitMs);
    m_hTimerThread = plat::kNoThread;
}

// Closing the socket is what ends the receive call the thread is blocked in.
void CKivDataStrm::StopRecvThread(int32_t nAckWaitMs)
{
    if (m_bRecvRun.load() == 0) {
        return;
    }
    m_bRecvRun.store(0);
    ReleaseSocket();
    if (m_bRecvRun.load() == 0) {
        AwaitAcknowledgement(m_bRecvRun, nAckWaitMs);
    }
    m_bRecvRun.store(0);
    plat::ThreadClose(m_hRecvThread, policy::kThreadEndWaitMs);
    m_hRecvThread = plat::kNoThread;
}

bool CKivDataStrm::StartWorkers()
{
    if (!StartWorker(m_bTimerRun, &CKivDataStrm::TimerThreadProc, *this, &m_hTimerThread,
                     &m_dwTimerThreadId)) {
        return false;
    }
    if (!StartWorker(m_bRecvRun, &CKivDataStrm::RecvThreadProc, *this, &m_hRecvThread,
                     &m_dwRecvThreadId)) {
        StopTimerThread(-1);
        return false;
    }
    return true;
}

void CKivDataStrm::CreateStatusEvent()
{
    const plat::EventHandle e = plat::EventCreate();
    if (e == plat::kNoEvent) {
        TracePrintf("CreateEvent() failed with error %d\n", plat::LastError());
    }
    m_hStatusEvent.store(e);
}

bool CKivDataStrm::OpenSocketAndBind()
{
    if (!CreateSocket()) {
        return false;
    }
    m_LocalAddr = plat::SockAddrIn{};
    m_LocalAddr.sin_family = plat::kAfInet;
    SettingText recovery;
    SettingText queue;
    m_LocalAddr.sin_addr = ReadSettings(&recovery, &queue);
    if (!BindLocalPort()) {
        return false;
    }
    TracePrintf("CKivDataStrm Listening on UDP Port %04X\n", static_cast<unsigned>(m_wLocalPort));
    m_Recovery.Configure(SettleRecoveryFloor(recovery));
    m_Blocks.SetMaxBlocks(SettleQueueBlocks(queue));
    return true;
}

bool CKivDataStrm::Open()
{
    // A second socket and pair of workers over the same members would leak
    // the first ones: an open stream refuses and stays as it is.
    if (m_bOpened) {
        return false;
    }
    if (!OpenSocketAndBind()) {
        ReleaseSocket();
        return false;
    }
    m_BroadcastAddr = plat::SockAddrIn{};
    m_BroadcastAddr.sin_family = plat::kAfInet;
    m_BroadcastAddr.sin_port = plat::HostToNet16(m_wUnitPort);
    m_BroadcastAddr.sin_addr = 0xFFFFFFFFu;
    if (!StartWorkers()) {
        ReleaseSocket();
        return false;
    }
    CreateStatusEvent();
    BroadcastDiscoverService();
    m_bOpened = true;
    return true;
}

void CKivDataStrm::Close()
{
    CloseStream(-1);
}

void CKivDataStrm::CloseStream(int32_t nAckWaitMs)
{
    const plat::EventHandle e = m_hStatusEvent.load();
    if (e != plat::kNoEvent) {
        plat::EventSignal(e); // wakes a host waiting in WaitForStatusChange
    }
    StopTimerThread(nAckWaitMs);
    StopRecvThread(nAckWaitMs);
    // Cleared before it is closed, so that neither a late signal nor a later
    // wait touches a closed event.
    const plat::EventHandle old = m_hStatusEvent.exchange(plat::kNoEvent);
    if (old != plat::kNoEvent) {
        plat::EventClose(old);
    }
    m_bOpened = false;
}

// Worker protocol: the open raised the run flag; the worker runs while it
// stays raised and raises it again as its acknowledgement of the stop.
uint32_t CKivDataStrm::TimerThreadProc(void *pThis)
{
    auto &s = *static_cast<CKivDataStrm *>(pThis);
    plat::ComInitThread();
    while (s.m_bTimerRun.load() != 0) {
        try {
            s.TimerStep();
        } catch (...) {
            // A failed step is tried again on the next turn.
        }
        plat::SleepMs(s.TimerPauseMs());
    }
    s.m_bTimerRun.store(1);
    plat::ComUninitThread();
    return 0;
}

uint32_t CKivDataStrm::RecvThreadProc(void *pThis)
{
    auto &s = *static_cast<CKivDataStrm *>(pThis);
    plat::ComInitThread();
    s.ReceiveLoop();
    s.m_bRecvRun.store(1);
    plat::ComUninitThread();
    return 0;
}
