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
    // not kept yet. True when the gap is now taken for a loss.
    bool Arrived(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits);
    // The request for the rest went out because of the gap.
    void Asked(int64_t nNowUs) { m_nAskedAtUs = nNowUs; }
    // The read's next address moved on: the gap before it, if any, is
    // closed. The datagram that closed it came this far behind its place,
    // unless it may be the answer to the request for the rest: sooner than
    // the unit's shortest round trip after that request, it cannot be.
    void Advanced(int64_t nNowUs, int64_t nShortestRoundTripUs);
    // True when the datagram at the gap, coming now, is the one that was
    // overtaken rather than the answer to the request the gap sent (also
    // when that cannot be told: before any round trip was measured).
    bool Overtaken(int64_t nNowUs, int64_t nShortestRoundTripUs) const;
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
    int64_t m_nAskedAtUs = -1; // the request for the rest the gap sent; -1: none
};
