// SPDX-License-Identifier: Apache-2.0
// A write's acknowledgements: which answer moves the write on to its next
// chunk, and how the write ends. One chunk is in flight at a time; what an
// answer proves is WriteProof's to judge.
#include "KivTracePhrases.h"
#include "stream/Addresses.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

#include <cstdio>

void CKivDataStrm::OnWriteAnswer(const kiv::StrmDrvPkt &pkt, int64_t nNowUs)
{
    const kiv::StrmDrvPkt &req = m_Request;
    if (m_pWriteData == nullptr) {
        TracePrintf("\n" KIV_TRACE_ACCESS_RESULT "%d\n", static_cast<int>(pkt.wResult));
        TracePrintf("\nERROR: No data with StrmPktAccess_Write command!\n");
        Complete(pkt.wResult);
        return;
    }
    const WriteProof::Verdict verdict =
        m_WriteProof.Judge(pkt, req.qLba, req.qCount, m_nChunkSends, nNowUs);
    if (verdict == WriteProof::Verdict::Stale) {
        TracePrintf("\n" KIV_TRACE_STALE_ANSWER "%I64d Count=%I64d\n", pkt.qLba, pkt.qCount);
        return;
    }
    m_WriteProof.Take(verdict, req.qLba, req.qCount);
    OnWriteAck(pkt.wResult, nNowUs);
}

// A write whose every chunk the unit accepted, some of them only on trust,
// is no plain success: the host is told which runs to read back.
int32_t CKivDataStrm::WriteResult(uint16_t wLastResult)
{
    if (m_wWriteFirstError != 0)
        return m_wWriteFirstError;
    if (wLastResult != 0 || m_WriteProof.Unproven().empty())
        return wLastResult;
    for (const WriteProof::Run &run : m_WriteProof.Unproven())
        TracePrintf("\n" KIV_TRACE_UNPROVED "%I64d" KIV_TRACE_UNPROVED_COUNT "%I64d\n", run.qLba,
                    run.qCount);
    return KIV_RESULT_UNPROVED;
}

void CKivDataStrm::OnWriteAck(uint16_t wResult, int64_t nNowUs)
{
    char szResponse[64];
    std::snprintf(szResponse, sizeof szResponse, "\n" KIV_TRACE_ACCESS_RESULT "%d\n",
                  static_cast<int>(wResult));
    // The following chunks still go out, but a failed chunk must not be
    // hidden behind the success of the last one.
    if (wResult != 0 && m_wWriteFirstError == 0)
        m_wWriteFirstError = wResult;
    kiv::StrmDrvPkt &req = m_Request;
    if (m_nWriteRemaining == req.qCount) {
        m_WriteProof.EndWrite(AddWrapping(req.qLba, req.qCount), nNowUs);
        TracePrintf("%s", szResponse);
        m_Recovery.OnChunkAnswered(nNowUs);
        m_Recovery.Stop();
        Complete(WriteResult(wResult));
        return;
    }
    m_pWriteData += static_cast<size_t>(req.wUnitSize) * static_cast<size_t>(req.qCount);
    req.qLba = AddWrapping(req.qLba, req.qCount);
    m_nWriteRemaining -= req.qCount;
    m_nChunkSends = 0; // counted by the send
    // The next chunk goes out first; the acknowledgement's line is written
    // with the chunk's send line, in one piece and in the same order.
    m_Recovery.OnChunkAnswered(nNowUs);
    req.qCount = SendRequest(req, nNowUs, szResponse).qCount; // the next chunk is in flight
    RecoveryWaitForAnswer(nNowUs);
}
