// SPDX-License-Identifier: Apache-2.0
// The library's one stream object: socket, receive and timer threads, status
// event, send lock, unit registry, block queue and the state of the access
// operation in progress.
#pragma once

#include "platform/Event.h"
#include "platform/Net.h"
#include "platform/Thread.h"
#include "protocol/Protocol.h"
#include "store/KivDataBlockArray.h"
#include "store/Lock.h"
#include "stream/AccessKind.h"
#include "stream/KivArray.h"
#include "stream/RecoveryTimer.h"
#include "stream/WriteProof.h"

#include <atomic>
#include <cstdint>

// The library clock: system time in milliseconds (throughput figure).
int64_t GetTimeMs();

// A socket address read and written whole by several threads: the family,
// port and address (the first 8 bytes of sockaddr_in) in one atomic word.
class AtomicSockAddr
{
  public:
    plat::SockAddrIn Load() const;
    void Store(const plat::SockAddrIn &addr);

  private:
    std::atomic<uint64_t> m_qWord{0};
};

// Counts of what the engine did, for tests, tools and benchmarks.
struct KivStrmCounters {
    std::atomic<uint64_t> nRequestsSent{0};     // access requests sent, first sends included
    std::atomic<uint64_t> nReRequests{0};       // requests sent again after a gap
    std::atomic<uint64_t> nResends{0};          // requests sent again by the timer
    std::atomic<uint64_t> nRecoveryRequests{0}; // sent again by the recovery timer (opt-in)
    std::atomic<uint64_t> nStatusRequests{0};
    std::atomic<uint64_t> nDataStored{0};  // data datagrams stored in the queue
    std::atomic<uint64_t> nDataDropped{0}; // data datagrams dropped (out of order, idle, refused)
    std::atomic<uint64_t> nDataPastEnd{0}; // of those: past the end of a read of a positive count
    std::atomic<uint64_t> nIdleResends{0}; // requests sent again on an idle unit's status report
    std::atomic<uint64_t> nIdleReportsIgnored{0}; // idle reports within the gap of the last resend
};

// What a request send did: 0 or the error, and the units the datagram asked
// for or carried (a write's chunk; the record's own count when nothing could
// be cut).
struct SentRequest {
    int32_t nResult;
    int64_t qCount;
};

class CKivDataStrm
{
  public:
    CKivDataStrm();
    virtual ~CKivDataStrm();
    CKivDataStrm(const CKivDataStrm &) = delete;
    CKivDataStrm &operator=(const CKivDataStrm &) = delete;

    // The front door: what the exports call.
    bool Open();
    void Close();
    bool IsOpened() const { return m_bOpened; }

    int32_t BroadcastDiscoverService();
    int32_t GetNumberOfKIVs();
    bool GetKivInfo(uint32_t nIndex, uint8_t *pInfo);
    bool ConnectToKIV(uint32_t nIndex);

    int32_t AccessData(int32_t nAccessType, uint16_t wParam, int64_t nLba, int64_t nCount,
                       uint16_t wFlags, uint8_t bParam, uint16_t wUnitSize, const void *pData);
    int32_t CancelCurrentOperation();
    int32_t GetStatus() const;
    int32_t WaitForStatusChange(uint16_t wTimeoutMs);
    const kiv::MapSumElRec *GetMapSumElArray() const { return m_pSummaryMap.load(); }

    // The read data queue.
    const KivDataBlock *GetFirstBlock() { return m_Blocks.GetFirstBlock(); }
    int32_t GetNumberOfBlocks() { return m_Blocks.GetNumberOfBlocks(); }
    void RemoveFirstBlock() { m_Blocks.RemoveFirstBlock(); }
    void RemoveAllBlocks() { m_Blocks.RemoveAllBlocks(); }

    // The first byte of m_Request marks an operation in progress; it is read
    // without a lock by the status queries and the timer.
    bool IsInProgress() const;
    const KivStrmCounters &Counters() const { return m_Counters; }

  private:
    // The tests' one way in (tests/support/KivDataStrmTestSeam.h).
    friend class KivDataStrmTestSeam;

    // Open and close (Open.cpp).
    // Close with a bound on each worker's stop acknowledgement (-1: none);
    // the destructor bounds it, since at process end the platform may have
    // ended the workers already.
    void CloseStream(int32_t nAckWaitMs);
    static uint32_t RecvThreadProc(void *pThis);
    static uint32_t TimerThreadProc(void *pThis);
    bool OpenSocketAndBind();
    bool CreateSocket();
    bool BindLocalPort();
    void ReleaseSocket();
    bool StartWorkers();
    void StopTimerThread(int32_t nAckWaitMs);
    void StopRecvThread(int32_t nAckWaitMs);
    void CreateStatusEvent();

    // Discovery and registry (Discovery.cpp).
    void InsertUnit(const plat::SockAddrIn &from, const uint8_t *pInfo); // guarded insertion

    // Receive thread (RecvThread.cpp): the loop, until m_bRecvRun is found 0.
    void ReceiveLoop();
    // One turn of filter, dispatch and accounting for a datagram of n > 0
    // bytes held in a cleared 1600-byte buffer.
    void HandleDatagram(const uint8_t *pBuf, int n, const plat::SockAddrIn &from);
    bool FromSelectedUnit(const plat::SockAddrIn &from) const;
    void HandleUnitInfo(const uint8_t *pBuf, int n, const plat::SockAddrIn &from);
    bool AdmitUnit(const plat::SockAddrIn &from); // false: a new address, no room for it
    // Within the answer window of this library's last discovery broadcast.
    bool AnswersOurDiscovery(int64_t nNowUs) const;
    void HandleFwService(const uint8_t *pBuf, int n);
    void TraceUnitLine(const uint8_t *pInfo, const plat::SockAddrIn &from);
    void AccountDatagram(int n);

    // Access operation (Access.cpp).
    // Sends `rec`, or for a write the chunk of it that the data in hand
    // allow. pszLead: trace text that belongs before this send's line (the
    // acknowledgement that sends the next write chunk); it is written with
    // that line, once the datagram is out.
    SentRequest SendRequest(const kiv::StrmDrvPkt &rec, int64_t nNowUs,
                            const char *pszLead = nullptr);
    void BeginOperation(const kiv::StrmDrvPkt &rec, int64_t nNowUs);
    void SetInProgressByte(uint8_t bCmd);
    // Sends one datagram on m_Socket (or to the test hook). Returns 0 or the
    // network error code; the caller traces.
    int32_t SendDatagram(const uint8_t *pData, int nLen, const plat::SockAddrIn &to);

    // Stream-driver datagrams from the selected unit (Responses.cpp). The
    // clock is read once a datagram and handed down as nNowUs.
    void HandleStrmDrvPkt(const uint8_t *pBuf, int n);
    void OnStatusReport(uint8_t bStatus, int64_t nNowUs);
    void OnAccessResult(const kiv::StrmDrvPkt &pkt, int64_t nNowUs);
    void OnReadResult(uint16_t wResult, int64_t nNowUs);
    bool AnswerMissesData() const;
    void AskForTheRest(int64_t nNowUs);
    void ReRequest(int64_t nNowUs);
    void OnData(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits, int64_t nNowUs);
    bool StoreInOrder(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits, int64_t nNowUs);
    // In-order data that found no block: the receive thread schedules the
    // request again, and the timer thread sends it when it is time.
    void ScheduleStoreRetry(int64_t nNowUs);
    void AskAgainAfterStoreFailure(int64_t nNowUs);
    void AdvanceRead(int64_t nUnits);
    bool AlreadyStored(const kiv::StrmDrvPkt &pkt) const;
    bool OutsideRead(const kiv::StrmDrvPkt &pkt) const;
    void OnSummaryMap(const uint8_t *pBuf, const kiv::StrmDrvPkt &pkt);
    void CountDropped();
    // What a peer can provoke, kept bounded (PeerLimits.cpp): data past the
    // end of a read, units the queue refuses, and idle status reports.
    void DropPastEnd();
    void TraceStoreRefused(int64_t qLba);
    void ResendForIdleUnit(int64_t nNowUs);
    void Complete(int32_t nResult);
    void SignalStatusChange();

    // A write's acknowledgements (WriteAnswers.cpp).
    void OnWriteAnswer(const kiv::StrmDrvPkt &pkt, int64_t nNowUs);
    void OnWriteAck(uint16_t wResult, int64_t nNowUs);
    int32_t WriteResult(uint16_t wLastResult);

    // Status and timer (Timer.cpp). A timer turn reads the clock once.
    int32_t SendStatusRequest();
    void TimerStep();
    void BusyResendStep(int64_t nNowUs);
    // The request goes out again once the resend interval has passed from nNowUs.
    void MoveResendDeadline(int64_t nNowUs);

    // The recovery timer (opt-in; RecoveryRequests.cpp). The receive
    // thread's hooks run under the request lock.
    // nStreamNext: where the unit's last datagram ended (the datagram
    // continues its stream when it begins there).
    void RecoveryOnData(const kiv::StrmDrvPkt &pkt, bool bInOrder, int64_t nStreamNext,
                        int64_t nNowUs);
    // Starts the wait for the answer to the request just sent.
    void RecoveryWaitForAnswer(int64_t nNowUs);
    bool RecoveryAskForTheRest(int64_t nNowUs);
    void RecoveryAskAgainNow(int64_t nNowUs);
    void RecoveryStep(int64_t nNowUs);
    uint32_t TimerPauseMs() const;
    // A datagram past a gap in the read: kept (true) while the gap may still
    // fill by itself; false when it is a loss, or nothing is kept.
    bool RecoveryKeepEarly(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits, int64_t nNowUs);
    // The read moved on: the kept data that follow are stored now.
    void RecoveryTakeEarly(int64_t nNowUs);

    // Test seam: when set, every datagram goes to the hook instead of the
    // socket; the hook returns 0 or an error code.
    using SendHook = int32_t (*)(void *pCtx, const uint8_t *pData, int nLen,
                                 const plat::SockAddrIn &to);
    SendHook m_pSendHook = nullptr;
    void *m_pSendHookCtx = nullptr;
    // Test seam: when set, the engine's clock (microseconds that never go
    // back); the simulator of the engine runs it in virtual time.
    using ClockHook = int64_t (*)(void *pCtx);
    ClockHook m_pClockHook = nullptr;
    void *m_pClockHookCtx = nullptr;
    int64_t NowUs() const;

    // Members, in the order the stream object declares them.
    std::atomic<plat::EventHandle> m_hStatusEvent;
    bool m_bOpened;
    std::atomic<kiv::MapSumElRec *> m_pSummaryMap;
    std::atomic<uint8_t> m_bUnitsBusy;
    CKivArray m_Units{policy::kRegistryCap}; // kMaxUnits unasked, the rest for answers
    std::atomic<int32_t> m_nResult;
    CKivDataBlockArray m_Blocks;
    const uint8_t *m_pWriteData;
    int64_t m_nWriteRemaining;
    kiv::StrmDrvPkt m_Request;
    int64_t m_nExpectedLba;
    int64_t m_nLastSentLba;
    bool m_bResendPending;
    bool m_bDataSeen;
    bool m_bAllReceived;
    AtomicSockAddr m_UnitAddr;
    std::atomic<uint8_t> m_bTimerRun;
    plat::ThreadHandle m_hTimerThread;
    uint32_t m_dwTimerThreadId;
    uint16_t m_wLocalPort;
    uint16_t m_wUnitPort;
    plat::SockAddrIn m_LocalAddr;
    plat::SockAddrIn m_BroadcastAddr;
    std::atomic<plat::SocketHandle> m_Socket;
    std::atomic<uint8_t> m_bRecvRun;
    plat::ThreadHandle m_hRecvThread;
    uint32_t m_dwRecvThreadId;
    CAutoCriticalSection *m_pLock;
    std::atomic<int64_t> m_nResendDeadlineMs;
    std::atomic<int64_t> m_nPollDeadlineMs;
    kiv::FwServicePkt m_FwService;

    // Our additions.
    CAutoCriticalSection *m_pRequestLock; // request state; taken before m_pLock
    uint32_t m_nOperationSeq;             // bumped by every operation started
    // What the operation in progress (or the last one) does, decided from
    // m_Request's kind byte as it started (a read before any operation).
    AccessKind m_Kind = AccessKind::ReadUnits;
    uint16_t m_wWriteFirstError; // first non-zero chunk result of a write
    // What the selected unit's write acknowledgements prove (learnt anew
    // whenever a unit is selected), and how often the chunk in flight went out.
    WriteProof m_WriteProof;
    int64_t m_nReadFirstLba = 0; // where the operation's data began
    int64_t m_nReadCount = 0;    // asked for; a positive count bounds what is stored
    // While in-order data find no block to go into: when the timer asks for
    // them again (0: not to be asked), and the wait, which grows with each
    // failure in a row.
    std::atomic<int64_t> m_nStoreRetryAtUs{0};
    int32_t m_nStoreBackoffMs = 0;
    uint32_t m_nChunkSends = 0;
    RecoveryTimer m_Recovery;
    bool m_bRegistryFullTraced;           // the full registry has been traced once
    bool m_bAnswerRoomFullTraced = false; // ... and its room kept for answers
    // When this library last broadcast its discovery (-1: never).
    std::atomic<int64_t> m_nDiscoverySentUs{-1};
    // When the room for units that come unasked filled (-1: not yet). Only
    // a discovery sent after that opens the room kept for answers: the
    // answers to one sent before had room enough.
    int64_t m_nUnaskedFullAtUs = -1;
    // The last resend an idle unit's status report brought: when, and for
    // which operation (under the request lock; -1: none).
    int64_t m_nIdleResendAtUs = -1;
    uint32_t m_nIdleResendSeq = 0;
    // The operation whose data past its end were traced (-1: none yet).
    int64_t m_nPastEndTracedSeq = -1;
    // The resend a busy unit's status report asked for: when it is due (-1:
    // none) and for which operation (under the request lock).
    std::atomic<int64_t> m_nBusyResendDeadlineUs;
    uint32_t m_nBusyResendSeq;
    struct {
        int32_t nCount;
        int64_t nBytes; // 64 bits: a window kept while the clock stands back passes 2^31
        int64_t nWindowStartMs;
    } m_RecvStats;
    KivStrmCounters m_Counters;
};

// The library's one stream object (defined with the exports).
extern CKivDataStrm g_DataStrm;
