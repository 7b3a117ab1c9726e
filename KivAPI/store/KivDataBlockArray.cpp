// SPDX-License-Identifier: Apache-2.0
// The data block queue. The receive thread fills the open block (the last
// record, while there is one); the host takes complete blocks from the front and reads them
// in place, without the lock, which is safe because a complete record never
// changes and only the host frees records.
#include "store/KivDataBlockArray.h"

#include "protocol/Protocol.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{

// A block is empty while it holds no unit. The count is the test, not
// qStartLba == -1: a read at address -1 would otherwise fill a block that
// still looks empty and then place later units at the wrong addresses.
bool IsEmpty(const KivDataBlock &b)
{
    return b.qUnitCount == 0;
}

// Copies the datagram's units behind the block's last unit, with the status
// bytes of its first two units where the block keeps status.
void StoreUnits(KivDataBlock &b, const kiv::StrmDrvPkt &rec, const uint8_t *pData)
{
    if (IsEmpty(b)) {
        b.qStartLba = rec.qLba;
        b.dwUnitSize = rec.wUnitSize;
    }
    const int64_t n = b.qUnitCount;
    // Blocks of 1-byte units keep no status; units of 2 to 511 bytes give
    // blocks beyond the 128 status entries, and those units keep none.
    if (b.dwUnitSize != 1) {
        if (n < KIV_BLOCK_STATUS_COUNT)
            b.abStatus[n] = rec.abUnitStatus[0];
        if (rec.qCount >= 2 && n + 1 < KIV_BLOCK_STATUS_COUNT)
            b.abStatus[n + 1] = rec.abUnitStatus[1];
    }
    std::memcpy(b.abData + n * b.dwUnitSize, pData, static_cast<size_t>(rec.qCount) * b.dwUnitSize);
    b.qUnitCount = n + rec.qCount;
}

} // namespace

CKivDataBlockArray::CKivDataBlockArray()
    : m_pOpenBlock(nullptr), m_pLock(new CAutoCriticalSection())
{
    CScopedLock lock(m_pLock);
    AddNewBlock();
}

// Runs when no other thread uses the queue any more, so it takes no lock.
CKivDataBlockArray::~CKivDataBlockArray()
{
    // The lock class has no virtual destructor by design; it is created and
    // deleted through its own type only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
    delete m_pLock;
#pragma GCC diagnostic pop
}

bool CKivDataBlockArray::AddNewBlock()
{
    if (m_pOpenBlock != nullptr) {
        if (IsEmpty(*m_pOpenBlock))
            return true; // an empty block is never closed
        // Complete from here on, whether or not a fresh block can be had: a
        // read's last units must not wait for memory to become visible.
        m_pOpenBlock = nullptr;
    }
    if (m_List.size() >= m_nMaxBlocks)
        return false;
    try {
        m_List.emplace_back();
    } catch (const std::bad_alloc &) {
        // Nothing may cross the C boundary; the next append that needs a
        // block tries again.
        return false;
    }
    KivDataBlock &b = m_List.back().rec;
    b.qStartLba = -1;
    b.qUnitCount = 0;
    b.dwUnitSize = 0;
    std::memset(b.abStatus, 0, sizeof b.abStatus);
    m_pOpenBlock = &b;
    return true;
}

size_t CKivDataBlockArray::CompleteCount() const
{
    return m_List.size() - (m_pOpenBlock != nullptr ? 1 : 0);
}

bool CKivDataBlockArray::PrepareOpenBlock(int64_t qLba, int64_t qCount, uint16_t wUnitSize)
{
    // No open block: the last one was completed when its successor could
    // not be opened.
    if (m_pOpenBlock == nullptr)
        return AddNewBlock();
    const KivDataBlock &b = *m_pOpenBlock;
    if (IsEmpty(b))
        return true; // a datagram of at most 1564 bytes fits any empty block
    // Unsigned, so that an address at the end of the range wraps instead of
    // overflowing.
    const bool bContinues =
        static_cast<uint64_t>(b.qStartLba) + static_cast<uint64_t>(b.qUnitCount) ==
            static_cast<uint64_t>(qLba) &&
        wUnitSize == b.dwUnitSize;
    if (!bContinues)
        return AddNewBlock();
    const int64_t qCapacity = KIV_BLOCK_DATA_SIZE / wUnitSize;
    if (b.qUnitCount + qCount > qCapacity)
        return AddNewBlock();
    return true;
}

bool CKivDataBlockArray::AppendData(const kiv::StrmDrvPkt &rec, const uint8_t *pUnits, bool bLast)
{
    CScopedLock lock(m_pLock);
    if (!PrepareOpenBlock(rec.qLba, rec.qCount, rec.wUnitSize))
        return false;
    StoreUnits(*m_pOpenBlock, rec, pUnits);
    // The block with a request's last units is complete at once, also when
    // no fresh block can be opened behind it.
    if (bLast)
        AddNewBlock();
    return true;
}

void CKivDataBlockArray::CloseBlock()
{
    CScopedLock lock(m_pLock);
    AddNewBlock();
}

const KivDataBlock *CKivDataBlockArray::GetFirstBlock()
{
    CScopedLock lock(m_pLock);
    return CompleteCount() > 0 ? &m_List.front().rec : nullptr;
}

int32_t CKivDataBlockArray::GetNumberOfBlocks()
{
    CScopedLock lock(m_pLock);
    return static_cast<int32_t>(CompleteCount());
}

void CKivDataBlockArray::RemoveFirstBlock()
{
    CScopedLock lock(m_pLock);
    if (CompleteCount() > 0)
        m_List.pop_front();
}

void CKivDataBlockArray::RemoveAllBlocks()
{
    CScopedLock lock(m_pLock);
    m_List.clear();
    m_pOpenBlock = nullptr;
    AddNewBlock();
}

void CKivDataBlockArray::SetMaxBlocks(int32_t nMax)
{
    CScopedLock lock(m_pLock);
    m_nMaxBlocks = static_cast<size_t>(std::clamp<int32_t>(nMax, 2, KIV_MAX_BLOCKS));
}

int32_t CKivDataBlockArray::MaxBlocks()
{
    CScopedLock lock(m_pLock);
    return static_cast<int32_t>(m_nMaxBlocks);
}

bool CKivDataBlockArray::AtBound()
{
    CScopedLock lock(m_pLock);
    return m_List.size() >= m_nMaxBlocks;
}
