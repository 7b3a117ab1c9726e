// SPDX-License-Identifier: Apache-2.0
// Discovery broadcast and the guarded access to the unit registry.
#include "stream/KivDataStrm.h"
#include "trace/Trace.h"

#include <thread>

namespace
{

// Holds m_bUnitsBusy for one change or one read of the registry. The
// receive thread appends while host threads read, and growing a sequence
// moves its elements: readers and the writer take the same guard.
class CUnitsGuard
{
  public:
    explicit CUnitsGuard(std::atomic<uint8_t> &bBusy) : m_bBusy(bBusy)
    {
        uint8_t bFree = 0;
        while (!m_bBusy.compare_exchange_weak(bFree, 1)) {
            bFree = 0;
            std::this_thread::yield();
        }
    }
    ~CUnitsGuard() { m_bBusy.store(0); }
    CUnitsGuard(const CUnitsGuard &) = delete;
    CUnitsGuard &operator=(const CUnitsGuard &) = delete;

  private:
    std::atomic<uint8_t> &m_bBusy;
};

} // namespace

int32_t CKivDataStrm::BroadcastDiscoverService()
{
    CScopedLock lock(m_pLock);
    uint8_t abReq[kiv::kDiscoverServiceSize];
    const int nLen = kiv::BuildDiscoverService(abReq);
    // Answers from now on may take the kept room. The time is set before the
    // send: a unit can answer, and the receive thread weigh the answer,
    // before this thread gets to run again.
    const int64_t nBeforeUs = m_nDiscoverySentUs.exchange(NowUs());
    const int32_t err = SendDatagram(abReq, nLen, m_BroadcastAddr);
    if (err != 0) {
        m_nDiscoverySentUs.store(nBeforeUs);
        TracePrintf("send() failed: error %d\n", err);
    } else {
        TracePrintf("\nCKivDataStrm sent DiscoverService request to all.\n");
    }
    return err;
}

void CKivDataStrm::InsertUnit(const plat::SockAddrIn &from, const uint8_t *pInfo)
{
    CUnitsGuard guard(m_bUnitsBusy);
    m_Units.AddOrUpdate(from, pInfo);
}

int32_t CKivDataStrm::GetNumberOfKIVs()
{
    CUnitsGuard guard(m_bUnitsBusy);
    return static_cast<int32_t>(m_Units.GetLength());
}

bool CKivDataStrm::GetKivInfo(uint32_t nIndex, uint8_t *pInfo)
{
    CUnitsGuard guard(m_bUnitsBusy);
    return m_Units.GetInfo(nIndex, pInfo);
}

bool CKivDataStrm::ConnectToKIV(uint32_t nIndex)
{
    plat::SockAddrIn addr{};
    {
        CUnitsGuard guard(m_bUnitsBusy);
        if (!m_Units.GetAddr(nIndex, &addr)) {
            return false;
        }
    }
    m_UnitAddr.Store(addr);
    CScopedLock requestLock(m_pRequestLock);
    m_WriteProof.ForgetUnit(); // learnt anew from this unit's writes
    m_Recovery.ForgetUnit();   // and its round trips
    return true;
}
