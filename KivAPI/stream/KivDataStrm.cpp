// SPDX-License-Identifier: Apache-2.0
// The stream object's life: construction, destruction, the library clock and
// the small shared helpers every part of the engine uses.
#include "stream/KivDataStrm.h"

#include "platform/Clock.h"
#include "stream/Policy.h"

#include <cstring>

int64_t GetTimeMs()
{
    return plat::SystemTimeMs();
}

// The first 8 bytes of sockaddr_in (family, port, address) travel as one
// word; the 8 zero bytes are not stored.
plat::SockAddrIn AtomicSockAddr::Load() const
{
    const uint64_t q = m_qWord.load();
    plat::SockAddrIn addr{};
    std::memcpy(&addr, &q, sizeof(q));
    return addr;
}

void AtomicSockAddr::Store(const plat::SockAddrIn &addr)
{
    uint64_t q = 0;
    std::memcpy(&q, &addr, sizeof(q));
    m_qWord.store(q);
}

CKivDataStrm::CKivDataStrm()
    : m_hStatusEvent(plat::kNoEvent), m_bOpened(false), m_pSummaryMap(nullptr), m_bUnitsBusy(0),
      m_nResult(0), m_pWriteData(nullptr), m_nWriteRemaining(0), m_Request{}, m_nExpectedLba(0),
      m_nLastSentLba(0), m_bResendPending(false), m_bDataSeen(false), m_bAllReceived(false),
      m_bTimerRun(0), m_hTimerThread(plat::kNoThread), m_dwTimerThreadId(0),
      m_wLocalPort(policy::kLocalPortFirst),
      m_wUnitPort(kiv::KIV_PORT_UNIT), m_LocalAddr{}, m_BroadcastAddr{}, m_Socket(plat::kNoSocket),
      m_bRecvRun(0), m_hRecvThread(plat::kNoThread), m_dwRecvThreadId(0),
      m_pLock(new CAutoCriticalSection), m_nResendDeadlineMs(-1),
      m_nPollDeadlineMs(0), m_FwService{}, m_pRequestLock(new CAutoCriticalSection),
      m_nOperationSeq(0), m_wWriteFirstError(0), m_bRegistryFullTraced(false),
      m_nBusyResendDeadlineUs(-1), m_nBusyResendSeq(0), m_RecvStats{0, 0, 0}
{
    // m_Units and m_Blocks are built by their own constructors; m_UnitAddr
    // starts as address 0, port 0: no unit selected.
}

CKivDataStrm::~CKivDataStrm()
{
    if (m_bOpened) {
        CloseStream(policy::kTeardownAckWaitMs);
    }
    delete m_pRequestLock;
    delete m_pLock;
    delete[] m_pSummaryMap.exchange(nullptr);
}

bool CKivDataStrm::IsInProgress() const
{
    // atomic_ref needs a non-const object; the load does not write.
    auto &bCmd = const_cast<uint8_t &>(m_Request.bCmd);
    return std::atomic_ref<uint8_t>(bCmd).load() != 0;
}

void CKivDataStrm::SetInProgressByte(uint8_t bCmd)
{
    std::atomic_ref<uint8_t>(m_Request.bCmd).store(bCmd);
}

int32_t CKivDataStrm::SendDatagram(const uint8_t *pData, int nLen, const plat::SockAddrIn &to)
{
    if (m_pSendHook != nullptr) {
        return m_pSendHook(m_pSendHookCtx, pData, nLen, to);
    }
    if (plat::SockSendTo(m_Socket.load(), pData, nLen, to) < 0) {
        return plat::LastSocketError();
    }
    return 0;
}

int64_t CKivDataStrm::NowUs() const
{
    if (m_pClockHook != nullptr) {
        return m_pClockHook(m_pClockHookCtx);
    }
    return plat::MonotonicUs();
}
