// SPDX-License-Identifier: Apache-2.0
// Data that came ahead of a read's next address, kept until the units before
// them come, while the recovery timer is on. Without them every datagram
// that overtook another would be dropped and the stream asked for again from
// the gap: under reordering, one request per datagram reordered, and for a
// unit that begins anew on each request, the rest of the stream once more.
//
// It also judges when a gap is a loss rather than a datagram still on its
// way: once more datagrams came past it than any reordering seen so far
// from this unit put between a datagram and its place (as TCP learns its
// reordering degree). Used by the receive thread, under the request lock.
#pragma once

#include "protocol/Protocol.h"

#include <cstdint>
#include <memory>

class EarlyData
{
  public:
    // The datagrams it can keep; false without memory for them (nothing is
    // kept then, and every gap is a loss at once).
    bool Reserve();
    // A read begins: what is kept belongs to the last one.
    void Clear();
    // A unit was selected: its reordering is learnt anew.
    void ForgetUnit();

    // A storable datagram past the gap: kept when there is room and it is
    // not kept yet (*pKept: it is kept now; a copy of one kept is not).
    // True when the gap is now taken for a loss.
    bool Arrived(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits, bool *pKept);
    // The request for the rest went out because of the gap.
    void Asked() { m_bAsked = m_nPastGap > 0; }
    // A gap that data passed and that the request for the rest was sent for:
    // the datagram that fills it may be the overtaken one or the answer.
    bool GapAsked() const { return m_bAsked; }
    // The datagram at the read's next address came, ending where the read
    // goes on (nEnd); the unit's stream was at nStreamNext before it. A gap
    // not asked for was reordering, and how far it came behind its place is
    // learnt; one asked for is told by the next datagram (Judge).
    void Filled(int64_t nEnd, int64_t nStreamNext);
    // What the datagram after an asked gap's fill shows it was: the answer
    // (the next one follows it), the overtaken one (the old stream goes on),
    // or nothing (none, or neither).
    enum class Verdict : uint8_t { None, Answer, Overtaken };
    Verdict Judge(int64_t nLba);
    // The kept datagram that begins at nLba, or null; Take drops it.
    const kiv::StrmDrvPkt *Find(int64_t nLba, const uint8_t **ppUnits) const;
    void Take(int64_t nLba);
    bool Empty() const { return m_nKept == 0; }

  private:
    struct Entry {
        bool bUsed;
        kiv::StrmDrvPkt pkt;
        uint8_t abUnits[kiv::kMaxStrmData];
    };
    Entry *Slot(int64_t nLba) const;

    std::unique_ptr<Entry[]> m_pEntries;
    uint32_t m_nKept = 0;
    uint32_t m_nPastGap = 0;   // datagrams past the gap since it opened
    uint32_t m_nThreshold = 0; // that many say the gap is a loss; 0: not learnt yet
    bool m_bAsked = false;     // the gap sent the request for the rest
    void Learn(uint32_t nPastGap);
    struct {
        bool bOpen = false;
        int64_t nEnd = 0;        // the answer's next datagram begins here
        int64_t nStreamNext = 0; // the old stream's, here
        uint32_t nPastGap = 0;
    } m_Fill;
};
