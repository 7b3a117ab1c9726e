// SPDX-License-Identifier: Apache-2.0
// The queue of read data blocks: the receive thread fills the last (open)
// block; the host takes complete blocks from the front, in place.
#pragma once

#include "include/KivAPI.h"
#include "protocol/Protocol.h"
#include "store/Lock.h"

#include <cstdint>
#include <list>

constexpr int32_t KIV_MAX_BLOCKS = 65375;

class CKivDataBlockArray
{
  public:
    CKivDataBlockArray();
    virtual ~CKivDataBlockArray();
    CKivDataBlockArray(const CKivDataBlockArray &) = delete;
    CKivDataBlockArray &operator=(const CKivDataBlockArray &) = delete;

    // Stores the units of a data record that kiv::IsStorableData took, with
    // a count of at least 1; pUnits points at its units (the receive buffer
    // behind the record). Returns true when the units were stored; false
    // when no block could be opened for them.
    bool AppendData(const kiv::StrmDrvPkt &rec, const uint8_t *pUnits, bool bLast);
    void CloseBlock();
    const KivDataBlock *GetFirstBlock();
    int32_t GetNumberOfBlocks();
    void RemoveFirstBlock();
    void RemoveAllBlocks();

    // The queue's bound in records, the open block included, from 2 to
    // KIV_MAX_BLOCKS (clamped). A block that would pass it is not opened.
    void SetMaxBlocks(int32_t nMax);
    int32_t MaxBlocks();
    // The queue holds as many records as its bound allows.
    bool AtBound();

  private:
    // A list node whose record is not value-initialised: a fresh block would
    // otherwise cost a 64 KiB clear before the data overwrite it anyway.
    struct BlockNode {
        BlockNode() {} // NOLINT: leaves rec uninitialised on purpose
        KivDataBlock rec;
    };

    // Completes the open block, unless it is empty, and opens a fresh one
    // behind it; returns false when no block could be opened. Completing
    // never depends on the allocation: without a fresh block every record is
    // complete, and the next append that needs a block opens one.
    bool AddNewBlock();
    // Records that the host may take: all but the open block, if there is one.
    size_t CompleteCount() const;
    // Makes the open block the one that takes the datagram's units.
    bool PrepareOpenBlock(int64_t qLba, int64_t qCount, uint16_t wUnitSize);

    std::list<BlockNode> m_List;
    KivDataBlock *m_pOpenBlock; // the last record, or null when every record is complete
    size_t m_nMaxBlocks = KIV_MAX_BLOCKS;
    CAutoCriticalSection *m_pLock;
};
