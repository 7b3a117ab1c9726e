// The queue of read data blocks: the receive thread fills the last (open)
// block; the host takes complete blocks from the front, in place.
#pragma once

#include <cstdint>
#include <list>

#include "include/KivAPI.h"
#include "store/Lock.h"

constexpr int32_t KIV_MAX_BLOCKS = 65375;

class CKivDataBlockArray {
public:
    CKivDataBlockArray();
    virtual ~CKivDataBlockArray();
    CKivDataBlockArray(const CKivDataBlockArray &) = delete;
    CKivDataBlockArray &operator=(const CKivDataBlockArray &) = delete;

    // pPkt points at a datagram's 29-byte StrmDrvPkt record, followed by its
    // data (a receive buffer: at least 29 + 1564 readable bytes). Returns
    // true when the units were stored; false when the datagram was refused
    // (no units, unit size 0, more than 1564 data bytes) or no block could be
    // opened for it.
    bool AppendData(const uint8_t *pPkt, bool bLast);
    void CloseBlock();
    const KivDataBlock *GetFirstBlock();
    int32_t GetNumberOfBlocks();
    void RemoveFirstBlock();
    void RemoveAllBlocks();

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
    CAutoCriticalSection *m_pLock;
};
