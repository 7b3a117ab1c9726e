// The unit registry: two parallel sequences, one entry per IPv4 address.
#include "stream/KivArray.h"

#include <cstring>

void CKivArray::AddOrUpdate(const plat::SockAddrIn &addr, const uint8_t *pInfo)
{
    // A unit is its IPv4 address alone; family, port and zeros are not compared.
    for (size_t i = 0; i < m_Addrs.size(); ++i) {
        if (m_Addrs[i].sin_addr == addr.sin_addr) {
            std::memcpy(m_Infos[i].ab, pInfo, kiv::kKivInfoSize);
            return;
        }
    }
    InfoRec rec;
    std::memcpy(rec.ab, pInfo, kiv::kKivInfoSize);
    // Both grow first, then both take the entry: a failed allocation leaves
    // them the same length.
    m_Addrs.reserve(m_Addrs.size() + 1);
    m_Infos.reserve(m_Infos.size() + 1);
    m_Addrs.push_back(addr);
    m_Infos.push_back(rec);
}

bool CKivArray::GetAddr(uint32_t i, plat::SockAddrIn *pAddr) const
{
    if (i >= GetLength()) {
        return false;
    }
    *pAddr = m_Addrs[i];
    return true;
}

bool CKivArray::GetInfo(uint32_t i, uint8_t *pInfo) const
{
    if (i >= GetLength()) {
        return false;
    }
    std::memcpy(pInfo, m_Infos[i].ab, kiv::kKivInfoSize);
    return true;
}
