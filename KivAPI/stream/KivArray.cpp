// SPDX-License-Identifier: Apache-2.0
// The unit registry: two parallel sequences, one entry per IPv4 address.
#include "stream/KivArray.h"

#include <algorithm>
#include <cstring>

namespace
{

constexpr size_t kFirstCapacity = 16;

} // namespace

// A unit is its IPv4 address alone; family, port and zeros are not compared.
int64_t CKivArray::IndexOf(const plat::SockAddrIn &addr) const
{
    for (size_t i = 0; i < m_Addrs.size(); ++i) {
        if (m_Addrs[i].sin_addr == addr.sin_addr) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

bool CKivArray::Contains(const plat::SockAddrIn &addr) const
{
    return IndexOf(addr) >= 0;
}

bool CKivArray::AddOrUpdate(const plat::SockAddrIn &addr, const uint8_t *pInfo)
{
    const int64_t i = IndexOf(addr);
    if (i >= 0) {
        std::memcpy(m_Infos[static_cast<size_t>(i)].ab, pInfo, kiv::kKivInfoSize);
        return true;
    }
    if (IsFull()) {
        return false;
    }
    InfoRec rec;
    std::memcpy(rec.ab, pInfo, kiv::kKivInfoSize);
    // Both grow first, then both take the entry: a failed allocation leaves
    // them the same length. They grow by doubling, so that a unit costs a
    // copy of the registry only once in a while, not at every new address.
    if (m_Addrs.size() == m_Addrs.capacity() || m_Infos.size() == m_Infos.capacity()) {
        const size_t n =
            std::min<size_t>(std::max(kFirstCapacity, 2 * m_Addrs.size()), m_nMaxUnits);
        m_Addrs.reserve(n);
        m_Infos.reserve(n);
    }
    m_Addrs.push_back(addr);
    m_Infos.push_back(rec);
    return true;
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
