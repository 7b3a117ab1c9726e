/*
 * KivAPI: host library for KIV units (network storage units that read and
 * write runs of logical blocks over UDP).
 *
 * All fifteen functions act on one library-wide stream object. They use the
 * C calling convention (cdecl on 32-bit Windows) and plain, undecorated
 * names. No function throws; every result is a plain integer or pointer.
 *
 * Calling order: Open first, Close last. The registry and block functions may
 * be called at any time, also while the stream is closed.
 */
#ifndef KIVAPI_KIVAPI_H
#define KIVAPI_KIVAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KIVAPI_CALL __cdecl
#else
#define KIVAPI_CALL
#endif

#if defined(KIVAPI_BUILDING) && !defined(_WIN32)
#define KIVAPI_EXPORT __attribute__((visibility("default")))
#else
#define KIVAPI_EXPORT
#endif

#if defined(__cplusplus)
#define KIVAPI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define KIVAPI_ALIGNOF(type) alignof(type)
#else
#define KIVAPI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define KIVAPI_ALIGNOF(type) _Alignof(type)
#endif

#if defined(_MSC_VER)
#define KIVAPI_ALIGN8 __declspec(align(8))
#else
#define KIVAPI_ALIGN8 __attribute__((aligned(8)))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Access kinds for AccessData; every other value is a read. Enumerators, not
 * macros, so that they do not rewrite the protocol's own names in C++. */
enum { StrmPktAccess_Write = 3, StrmPktAccess_SummaryMap = 6 };

/* Status value while an operation is in progress. */
#define KIV_STATUS_IN_PROGRESS 4

#define KIV_BLOCK_DATA_SIZE 65536
#define KIV_BLOCK_STATUS_COUNT 128

#pragma pack(push, 1)

/* The 654-byte unit record, exactly as the unit announced it. Texts are
 * zero-terminated within their space; a unit may leave one unterminated. */
typedef struct KivInfo {
    char szKivStr1[17];
    char szKivStr2[33];
    char szSourceStr1[41];
    char szSourceStr2[541];
    uint16_t wM1;
    uint8_t bM2;
    uint16_t wKivVersion;
    uint32_t dwZek;
    uint32_t dwKivTerminal;
    uint8_t bM3;
    uint8_t abUnitData[8];
} KivInfo;

/* One summary map entry; a qValue of 0 ends the list. */
typedef struct MapSumEl {
    int64_t qValue;
    uint8_t bType;
} MapSumEl;

#pragma pack(pop)

/* A block of read data: up to 64 KiB of units with consecutive addresses.
 * Unit i has address qStartLba + i and lies at abData[i * dwUnitSize]. */
typedef struct KIVAPI_ALIGN8 KivDataBlock {
    int64_t qStartLba;
    int64_t qUnitCount;
    uint32_t dwUnitSize;
    uint8_t abStatus[KIV_BLOCK_STATUS_COUNT];
    uint8_t abData[KIV_BLOCK_DATA_SIZE];
    uint8_t abReserved[4];
} KivDataBlock;

KIVAPI_STATIC_ASSERT(sizeof(KivInfo) == 654, "KivInfo is 654 bytes");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, szKivStr2) == 17, "KivInfo.szKivStr2");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, szSourceStr1) == 50, "KivInfo.szSourceStr1");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, szSourceStr2) == 91, "KivInfo.szSourceStr2");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, wM1) == 632, "KivInfo.wM1");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, bM2) == 634, "KivInfo.bM2");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, wKivVersion) == 635, "KivInfo.wKivVersion");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, dwZek) == 637, "KivInfo.dwZek");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, dwKivTerminal) == 641, "KivInfo.dwKivTerminal");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, bM3) == 645, "KivInfo.bM3");
KIVAPI_STATIC_ASSERT(offsetof(KivInfo, abUnitData) == 646, "KivInfo.abUnitData");
KIVAPI_STATIC_ASSERT(sizeof(MapSumEl) == 9, "MapSumEl is 9 bytes");
KIVAPI_STATIC_ASSERT(offsetof(MapSumEl, bType) == 8, "MapSumEl.bType");
KIVAPI_STATIC_ASSERT(sizeof(KivDataBlock) == 65688, "KivDataBlock is 65688 bytes");
KIVAPI_STATIC_ASSERT(KIVAPI_ALIGNOF(KivDataBlock) == 8, "KivDataBlock is aligned to 8");
KIVAPI_STATIC_ASSERT(offsetof(KivDataBlock, qUnitCount) == 8, "KivDataBlock.qUnitCount");
KIVAPI_STATIC_ASSERT(offsetof(KivDataBlock, dwUnitSize) == 16, "KivDataBlock.dwUnitSize");
KIVAPI_STATIC_ASSERT(offsetof(KivDataBlock, abStatus) == 20, "KivDataBlock.abStatus");
KIVAPI_STATIC_ASSERT(offsetof(KivDataBlock, abData) == 148, "KivDataBlock.abData");
KIVAPI_STATIC_ASSERT(offsetof(KivDataBlock, abReserved) == 65684, "KivDataBlock.abReserved");

/* Starts an access on the selected unit: a read (any kind but 3 and 6), a
 * write of nCount units from pData (kind 3; the buffer must stay unchanged
 * until the operation ends) or a summary map request (kind 6).
 * Returns 0 when the request was sent, 12 when write data cannot be cut into
 * chunks (wUnitSize not 512 or 1, or a negative nCount), otherwise the
 * network error code of the failed send. */
KIVAPI_EXPORT int32_t KIVAPI_CALL AccessData(int32_t nAccessType, uint16_t wParam, int64_t nLba,
                                             int64_t nCount, uint16_t wFlags, uint8_t bParam,
                                             uint16_t wUnitSize, const void *pData);

/* Sends a cancel to the unit and ends the operation at once with result 3.
 * Returns 0 when sent, otherwise the network error code (the operation then
 * goes on). */
KIVAPI_EXPORT int32_t KIVAPI_CALL CancelCurrentOperation(void);

/* Closes the stream: stops the worker threads, closes the socket and wakes a
 * thread waiting in WaitForStatusChange. Units, blocks and the last result
 * are kept. */
KIVAPI_EXPORT void KIVAPI_CALL Close(void);

/* Selects unit nIndex for all later requests. Returns 1, or 0 when nIndex is
 * not below GetNumberOfKIVs() (the selection is then unchanged). */
KIVAPI_EXPORT int32_t KIVAPI_CALL ConnectToKIV(uint32_t nIndex);

/* Returns the oldest complete data block, in place (valid until it is
 * removed), or NULL when there is none. */
KIVAPI_EXPORT const KivDataBlock *KIVAPI_CALL GetFirstBlock(void);

/* Copies the 654-byte record of unit nIndex to pInfo. Returns 1, or 0 when
 * nIndex is out of range (nothing written). */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetKivInfo(uint32_t nIndex, KivInfo *pInfo);

/* Returns the entries of the last summary map received, terminator included,
 * or NULL. Valid until the next summary map access starts. */
KIVAPI_EXPORT const MapSumEl *KIVAPI_CALL GetMapSumElArray(void);

/* Returns the number of complete data blocks waiting in the queue. */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetNumberOfBlocks(void);

/* Returns the number of units that have announced themselves. */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetNumberOfKIVs(void);

/* Returns 4 while an operation is in progress, otherwise the result code of
 * the last operation (the unit's result, or 3 after a cancel). */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetStatus(void);

/* Opens the stream and broadcasts a discovery request. Returns 1 when the
 * stream is open, -1 when it is not. */
KIVAPI_EXPORT int32_t KIVAPI_CALL Open(void);

/* Broadcasts a discovery request. Returns 0 when sent, otherwise the network
 * error code. Units already listed stay listed. */
KIVAPI_EXPORT int32_t KIVAPI_CALL RefreshAvailableKIVs(void);

/* Empties the block queue, including the block being filled. */
KIVAPI_EXPORT void KIVAPI_CALL RemoveAllBlocks(void);

/* Frees the oldest complete block; does nothing when there is none. */
KIVAPI_EXPORT void KIVAPI_CALL RemoveFirstBlock(void);

/* Waits up to wTimeoutMs milliseconds (0: no wait) for an operation to end,
 * then returns what GetStatus returns. Returns at once while the stream is
 * closed. */
KIVAPI_EXPORT int32_t KIVAPI_CALL WaitForStatusChange(uint16_t wTimeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* KIVAPI_KIVAPI_H */
