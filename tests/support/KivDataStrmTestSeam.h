// SPDX-License-Identifier: Apache-2.0
// The tests' one way into the stream object: its state and its inner steps
// (the receive thread's turn, the timer's turn, a send), which a host never
// reaches. Tests, fuzz targets and benchmarks that drive the engine by hand
// go through here; nothing else is a friend of CKivDataStrm.
//
//   KivDataStrmTestSeam::Request(strm).qLba      the request in flight
//   KivDataStrmTestSeam::TimerStep(strm)          one turn of the timer
#pragma once

#include "protocol/Protocol.h"
#include "stream/KivDataStrm.h"

#include <utility>

class KivDataStrmTestSeam
{
  public:
// A reference to a member, named as the member without its prefixes.
#define KIV_SEAM_FIELD(name, member)                                                               \
    static auto &name(CKivDataStrm &s)                                                             \
    {                                                                                              \
        return s.member;                                                                           \
    }                                                                                              \
    static const auto &name(const CKivDataStrm &s)                                                 \
    {                                                                                              \
        return s.member;                                                                           \
    }
// A call of an inner step, with the step's own arguments.
#define KIV_SEAM_STEP(name)                                                                        \
    template <typename... Args> static decltype(auto) name(CKivDataStrm &s, Args &&...args)        \
    {                                                                                              \
        return s.name(std::forward<Args>(args)...);                                                \
    }

    // The send hook: when set, every datagram goes to it instead of the socket.
    KIV_SEAM_FIELD(SendHook, m_pSendHook)
    KIV_SEAM_FIELD(SendHookCtx, m_pSendHookCtx)
    // The clock hook: when set, the engine's clock, in microseconds.
    KIV_SEAM_FIELD(ClockHook, m_pClockHook)
    KIV_SEAM_FIELD(ClockHookCtx, m_pClockHookCtx)

    KIV_SEAM_FIELD(StatusEvent, m_hStatusEvent)
    KIV_SEAM_FIELD(Opened, m_bOpened)
    KIV_SEAM_FIELD(SummaryMap, m_pSummaryMap)
    KIV_SEAM_FIELD(UnitsBusy, m_bUnitsBusy)
    KIV_SEAM_FIELD(Units, m_Units)
    KIV_SEAM_FIELD(Result, m_nResult)
    KIV_SEAM_FIELD(Blocks, m_Blocks)
    KIV_SEAM_FIELD(WriteData, m_pWriteData)
    KIV_SEAM_FIELD(Request, m_Request)
    KIV_SEAM_FIELD(ExpectedLba, m_nExpectedLba)
    KIV_SEAM_FIELD(ResendPending, m_bResendPending)
    KIV_SEAM_FIELD(DataSeen, m_bDataSeen)
    KIV_SEAM_FIELD(AllReceived, m_bAllReceived)
    KIV_SEAM_FIELD(UnitAddr, m_UnitAddr)
    KIV_SEAM_FIELD(TimerRun, m_bTimerRun)
    KIV_SEAM_FIELD(TimerThread, m_hTimerThread)
    KIV_SEAM_FIELD(LocalPort, m_wLocalPort)
    KIV_SEAM_FIELD(LocalAddr, m_LocalAddr)
    KIV_SEAM_FIELD(BroadcastAddr, m_BroadcastAddr)
    KIV_SEAM_FIELD(Socket, m_Socket)
    KIV_SEAM_FIELD(RecvRun, m_bRecvRun)
    KIV_SEAM_FIELD(RecvThread, m_hRecvThread)
    KIV_SEAM_FIELD(ResendDeadlineMs, m_nResendDeadlineMs)
    KIV_SEAM_FIELD(PollDeadlineMs, m_nPollDeadlineMs)
    KIV_SEAM_FIELD(FwService, m_FwService)
    KIV_SEAM_FIELD(StoreRetryAtUs, m_nStoreRetryAtUs)
    KIV_SEAM_FIELD(StoreBackoffMs, m_nStoreBackoffMs)
    KIV_SEAM_FIELD(Recovery, m_Recovery)
    KIV_SEAM_FIELD(WriteProof, m_WriteProof)
    KIV_SEAM_FIELD(BusyResendDeadlineUs, m_nBusyResendDeadlineUs)
    KIV_SEAM_FIELD(RecvStats, m_RecvStats)

    KIV_SEAM_STEP(InsertUnit)
    KIV_SEAM_STEP(HandleDatagram)
    KIV_SEAM_STEP(AccountDatagram)
    KIV_SEAM_STEP(SendStatusRequest)
    KIV_SEAM_STEP(TimerStep)
    KIV_SEAM_STEP(BusyResendStep)
    KIV_SEAM_STEP(TimerPauseMs)

#undef KIV_SEAM_FIELD
#undef KIV_SEAM_STEP

    // A stream-driver datagram from the selected unit; by default the whole
    // receive buffer counts as the datagram, whose bytes behind the unit's
    // are zeros.
    static void HandleStrmDrvPkt(CKivDataStrm &s, const uint8_t *pBuf, int n = kiv::kRecvBufferSize)
    {
        s.HandleStrmDrvPkt(pBuf, n);
    }
};
