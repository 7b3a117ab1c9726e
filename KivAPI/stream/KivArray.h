// The unit registry: one entry per IPv4 address that announced itself, in
// the order of first announcement; an index never changes meaning.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Net.h"
#include "protocol/Protocol.h"

class CKivArray {
public:
    CKivArray() = default;
    virtual ~CKivArray() = default;

    // Replaces the record of a known address, or appends a new unit.
    void AddOrUpdate(const plat::SockAddrIn &addr, const uint8_t *pInfo);
    bool GetAddr(uint32_t i, plat::SockAddrIn *pAddr) const;
    bool GetInfo(uint32_t i, uint8_t *pInfo) const;
    uint32_t GetLength() const { return static_cast<uint32_t>(m_Addrs.size()); }

private:
    struct InfoRec {
        uint8_t ab[kiv::kKivInfoSize];
    };
    std::vector<plat::SockAddrIn> m_Addrs;
    std::vector<InfoRec> m_Infos;
};
