// SPDX-License-Identifier: Apache-2.0
// The unit registry: one entry per IPv4 address that announced itself, in
// the order of first announcement; an index never changes meaning.
#pragma once

#include "platform/Net.h"
#include "protocol/Protocol.h"
#include "stream/Policy.h"

#include <cstdint>
#include <vector>

class CKivArray
{
  public:
    static constexpr uint32_t kMaxUnits = policy::kMaxUnits;

    explicit CKivArray(uint32_t nMaxUnits = kMaxUnits) : m_nMaxUnits(nMaxUnits) {}
    virtual ~CKivArray() = default;

    // Replaces the record of a known address, or appends a new unit while
    // there is room. False when a new address found the registry full.
    bool AddOrUpdate(const plat::SockAddrIn &addr, const uint8_t *pInfo);
    bool Contains(const plat::SockAddrIn &addr) const;
    bool IsFull() const { return m_Addrs.size() >= m_nMaxUnits; }
    bool GetAddr(uint32_t i, plat::SockAddrIn *pAddr) const;
    bool GetInfo(uint32_t i, uint8_t *pInfo) const;
    uint32_t GetLength() const { return static_cast<uint32_t>(m_Addrs.size()); }

  private:
    struct InfoRec {
        uint8_t ab[kiv::kKivInfoSize];
    };
    int64_t IndexOf(const plat::SockAddrIn &addr) const;

    uint32_t m_nMaxUnits;
    std::vector<plat::SockAddrIn> m_Addrs;
    std::vector<InfoRec> m_Infos;
};
