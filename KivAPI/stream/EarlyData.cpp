// SPDX-License-Identifier: Apache-2.0
// Data kept ahead of a read's next address, and the reordering they show.
#include "stream/EarlyData.h"

#include "stream/Policy.h"

#include <algorithm>
#include <cstring>
#include <new>

bool EarlyData::Reserve()
{
    if (!m_pEntries) {
        m_pEntries.reset(new (std::nothrow) Entry[policy::kEarlyDataMax]);
        Clear();
    }
    return m_pEntries != nullptr;
}

void EarlyData::Clear()
{
    if (m_pEntries) {
        for (uint32_t i = 0; i < policy::kEarlyDataMax; ++i) {
            m_pEntries[i].bUsed = false;
        }
    }
    m_nKept = 0;
    m_nPastGap = 0;
    m_bAsked = false;
    m_Fill.bOpen = false;
}

void EarlyData::ForgetUnit()
{
    m_nThreshold = 0;
}

EarlyData::Entry *EarlyData::Slot(int64_t nLba) const
{
    if (!m_pEntries || m_nKept == 0) {
        return nullptr;
    }
    for (uint32_t i = 0; i < policy::kEarlyDataMax; ++i) {
        if (m_pEntries[i].bUsed && m_pEntries[i].pkt.qLba == nLba) {
            return &m_pEntries[i];
        }
    }
    return nullptr;
}

bool EarlyData::Arrived(const kiv::StrmDrvPkt &pkt, const uint8_t *pUnits, bool *pKept)
{
    ++m_nPastGap;
    *pKept = false;
    const bool bHadIt = Slot(pkt.qLba) != nullptr; // a copy: the first one stays
    if (!bHadIt && m_pEntries && m_nKept < policy::kEarlyDataMax) {
        for (uint32_t i = 0; i < policy::kEarlyDataMax; ++i) {
            Entry &e = m_pEntries[i];
            if (!e.bUsed) {
                e.bUsed = true;
                e.pkt = pkt;
                // A storable record's units fit in kMaxStrmData bytes.
                const auto nBytes = static_cast<size_t>(pkt.qCount) * pkt.wUnitSize;
                std::memcpy(e.abUnits, pUnits, std::min(nBytes, sizeof e.abUnits));
                ++m_nKept;
                *pKept = true;
                break;
            }
        }
    }
    const uint32_t nThreshold = std::max(m_nThreshold, policy::kReorderThresholdFirst);
    return !(bHadIt || *pKept) || m_nPastGap >= nThreshold;
}

void EarlyData::Learn(uint32_t nPastGap)
{
    m_nThreshold = std::min(std::max(m_nThreshold, nPastGap + 1), policy::kEarlyDataMax);
}

void EarlyData::Filled(int64_t nEnd, int64_t nStreamNext)
{
    if (m_nPastGap == 0) {
        return;
    }
    if (m_bAsked) {
        m_Fill = {true, nEnd, nStreamNext, m_nPastGap};
    } else {
        Learn(m_nPastGap);
    }
    m_nPastGap = 0;
    m_bAsked = false;
}

EarlyData::Verdict EarlyData::Judge(int64_t nLba)
{
    if (!m_Fill.bOpen) {
        return Verdict::None;
    }
    m_Fill.bOpen = false;
    if (nLba == m_Fill.nEnd) {
        return Verdict::Answer;
    }
    if (nLba == m_Fill.nStreamNext) {
        Learn(m_Fill.nPastGap);
        return Verdict::Overtaken;
    }
    return Verdict::None;
}

const kiv::StrmDrvPkt *EarlyData::Find(int64_t nLba, const uint8_t **ppUnits) const
{
    const Entry *e = Slot(nLba);
    if (e == nullptr) {
        return nullptr;
    }
    *ppUnits = e->abUnits;
    return &e->pkt;
}

void EarlyData::Take(int64_t nLba)
{
    if (Entry *e = Slot(nLba)) {
        e->bUsed = false;
        --m_nKept;
    }
}
