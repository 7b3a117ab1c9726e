// SPDX-License-Identifier: Apache-2.0
// What a peer can make the engine do, kept bounded: a unit that streams on
// past the end of a read, a host that does not drain while data come, and
// idle status reports sent over and over. Each costs at most one line of
// trace and one request per interval, whatever the peer sends.
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

// A read of a positive count takes nothing beyond it. A unit that goes on
// streaming after the datagram that ran past the end gets its datagrams
// dropped and counted; the trace says so once per operation, not once a
// datagram.
void CKivDataStrm::DropPastEnd()
{
    CountDropped();
    m_Counters.nDataPastEnd.fetch_add(1, std::memory_order_relaxed);
    if (m_nPastEndTracedSeq == static_cast<int64_t>(m_nOperationSeq))
        return;
    m_nPastEndTracedSeq = m_nOperationSeq;
    TracePrintf("\nData past the end of the read dropped: the unit sends more than the %I64d "
                "units asked for\n",
                m_nReadCount);
}

// Units that found no block. They are asked for again by the store's retry,
// whose wait grows while it lasts; the trace says so at the first refusal in
// a row, not at each of the unit's datagrams meanwhile. A queue at its bound
// says why: the host has not taken its blocks.
void CKivDataStrm::TraceStoreRefused(int64_t qLba)
{
    if (m_nStoreBackoffMs != 0)
        return;
    if (m_Blocks.AtBound())
        TracePrintf("\nRead data queue full (%d blocks) until the host takes some; the data "
                    "are asked for again then\n",
                    static_cast<int>(m_Blocks.MaxBlocks()));
    TracePrintf("\nData at LBA %I64d could not be stored; asked again\n", qLba);
}

// A unit that says it is idle has lost the request: it gets it again at
// once. A further idle report within kIdleResendGapMs of that resend, for
// the same operation, adds nothing: the resend is still on its way, or its
// answer is, and a flood of reports must not restart the unit's stream with
// each one.
void CKivDataStrm::ResendForIdleUnit(int64_t nNowUs)
{
    const bool bRecent = m_nIdleResendAtUs >= 0 && m_nIdleResendSeq == m_nOperationSeq &&
                         nNowUs - m_nIdleResendAtUs < policy::kIdleResendGapMs * 1000;
    if (bRecent) {
        m_Counters.nIdleReportsIgnored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_nIdleResendAtUs = nNowUs;
    m_nIdleResendSeq = m_nOperationSeq;
    m_Counters.nIdleResends.fetch_add(1, std::memory_order_relaxed);
    SendRequest(m_Request, nNowUs);
}

// A flood that comes while the answers to a discovery are awaited must not
// take the kept room with them: only a discovery sent once the room for
// units that come unasked was full opens it.
bool CKivDataStrm::AnswersOurDiscovery(int64_t nNowUs) const
{
    const int64_t nSentUs = m_nDiscoverySentUs.load();
    return nSentUs >= 0 && nSentUs >= m_nUnaskedFullAtUs &&
           nNowUs - nSentUs <= policy::kAnswerWindowMs * 1000;
}
