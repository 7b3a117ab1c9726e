// SPDX-License-Identifier: Apache-2.0
/**
 * @file KivAPI.h
 * @brief KivAPI: host library for KIV units (network storage units that read
 *        and write runs of logical blocks over UDP).
 *
 * All fifteen functions act on one library-wide stream object. They use the
 * C calling convention (cdecl on 32-bit Windows) and plain, undecorated
 * names. No function throws; every result is a plain integer or pointer.
 *
 * Calling order: Open first, Close last. The registry and block functions may
 * be called at any time, also while the stream is closed. The host guide
 * (host-guide.md) shows the calling order of a read and a write, which thread
 * may call what, and every status and result.
 */
#ifndef KIVAPI_KIVAPI_H
#define KIVAPI_KIVAPI_H

#include <stddef.h>
#include <stdint.h>

/** @cond KIVAPI_INTERNAL */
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
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Access kinds for AccessData; every other value is a read.
 *
 * The one definition of the kinds: the library's wire records, the
 * simulated unit, the binding and the dissector take their values from here.
 * Enumerators, not macros, so that they do not rewrite the protocol's own
 * names in C++. */
enum {
    StrmPktAccess_Write = 3,     /**< write nCount units from pData */
    StrmPktAccess_SummaryMap = 6 /**< ask for the unit's summary map */
};

/** @brief The status while an operation is in progress, and also the status after
 *         an operation that the unit ended with result 4 (see the host guide). */
#define KIV_STATUS_IN_PROGRESS 4
/** @brief The result, and so the status, after CancelCurrentOperation. */
#define KIV_RESULT_CANCELLED 3
/** @brief AccessData's result when write data cannot be cut into chunks. */
#define KIV_RESULT_CANNOT_CHUNK 12
/** @brief The result, and so the status, of a write whose every chunk the
 *         unit acknowledged without error, but some of them in answers that
 *         do not show which chunk they answer (a unit that fills the
 *         acknowledgement's fields with its own values, while answers may
 *         come twice). Those chunks may not have been stored: the trace names
 *         them ("Write not proven: LBA=<lba> Count=<units>" lines), and the
 *         host reads them back and writes again what differs. Above 65535, so
 *         that no unit's own result can be taken for it. */
#define KIV_RESULT_UNPROVED 65536
/** @brief AccessData's, CancelCurrentOperation's and RefreshAvailableKIVs's
 *         result when the datagram was handed to the network stack. */
#define KIV_RESULT_SENT 0
/** @brief Open's result when the stream is open. */
#define KIV_OPEN_OK 1
/** @brief Open's result when it is not (the trace says why). */
#define KIV_OPEN_FAILED (-1)

/** @brief Data bytes of a block. */
#define KIV_BLOCK_DATA_SIZE 65536
/** @brief Unit status bytes of a block. */
#define KIV_BLOCK_STATUS_COUNT 128

#pragma pack(push, 1)

/** @brief The 654-byte unit record, exactly as the unit announced it.
 *
 * Texts are zero-terminated within their space; a unit may leave one
 * unterminated. */
typedef struct KivInfo {
    char szKivStr1[17];     /**< first unit text */
    char szKivStr2[33];     /**< second unit text */
    char szSourceStr1[41];  /**< first source text */
    char szSourceStr2[541]; /**< second source text */
    uint16_t wM1;           /**< first of the M triple */
    uint8_t bM2;            /**< second of the M triple */
    uint16_t wKivVersion;   /**< the unit's version */
    uint32_t dwZek;         /**< the unit's ZEK number */
    uint32_t dwKivTerminal; /**< the unit's terminal number */
    uint8_t bM3;            /**< third of the M triple */
    uint8_t abUnitData[8];  /**< unit data */
} KivInfo;

/** @brief One summary map entry; a qValue of 0 ends the list. */
typedef struct MapSumEl {
    int64_t qValue; /**< the entry's value; 0 in the terminator */
    uint8_t bType;  /**< the entry's type */
} MapSumEl;

#pragma pack(pop)

/** @brief A block of read data: up to 64 KiB of units with consecutive addresses.
 *
 * Unit i has address qStartLba + i and lies at abData[i * dwUnitSize]. */
typedef struct KIVAPI_ALIGN8 KivDataBlock {
    int64_t qStartLba;                        /**< address of the first unit */
    int64_t qUnitCount;                       /**< number of units */
    uint32_t dwUnitSize;                      /**< bytes per unit */
    uint8_t abStatus[KIV_BLOCK_STATUS_COUNT]; /**< unit status of unit i; 0 where none came */
    uint8_t abData[KIV_BLOCK_DATA_SIZE];      /**< the units, back to back */
    uint8_t abReserved[4];                    /**< fills the record to a multiple of 8 */
} KivDataBlock;

/** @cond KIVAPI_INTERNAL */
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
/** @endcond */

/** @brief Starts an access on the selected unit: a read (any kind but 3 and 6), a
 *         write of nCount units from pData (kind 3) or a summary map request (kind 6).
 *
 * The operation then runs on the library's threads; follow it with
 * WaitForStatusChange and drain the blocks of a read while it runs.
 * @param nAccessType the kind: StrmPktAccess_Write, StrmPktAccess_SummaryMap, or any
 *        other value for a read (1 is usual)
 * @param wParam passed to the unit unchanged (0 is usual)
 * @param nLba the first unit's address
 * @param nCount the number of units
 * @param wFlags passed to the unit (0 is usual)
 * @param bParam passed to the unit unchanged (0 is usual)
 * @param wUnitSize bytes per unit: 512, or 1 for the byte-addressed space
 * @param pData the data of a write, which must stay unchanged until the
 *        operation ends; NULL for every other kind
 * @return 0 when the request was sent, 12 when write data cannot be cut into
 *         chunks (wUnitSize not 512 or 1, or a negative nCount), otherwise the
 *         network error code of the failed send */
KIVAPI_EXPORT int32_t KIVAPI_CALL AccessData(int32_t nAccessType, uint16_t wParam, int64_t nLba,
                                             int64_t nCount, uint16_t wFlags, uint8_t bParam,
                                             uint16_t wUnitSize, const void *pData);

/** @brief Sends a cancel to the unit and ends the operation at once with result 3.
 * @return 0 when sent, otherwise the network error code (the operation then
 *         goes on) */
KIVAPI_EXPORT int32_t KIVAPI_CALL CancelCurrentOperation(void);

/** @brief Closes the stream: stops the worker threads, closes the socket and wakes a
 *         thread waiting in WaitForStatusChange.
 *
 * Units, blocks and the last result are kept. */
KIVAPI_EXPORT void KIVAPI_CALL Close(void);

/** @brief Selects a unit for all later requests.
 * @param nIndex the unit's index, below GetNumberOfKIVs()
 * @return 1, or 0 when nIndex is out of range (the selection is then unchanged) */
KIVAPI_EXPORT int32_t KIVAPI_CALL ConnectToKIV(uint32_t nIndex);

/** @brief The oldest complete data block, in place.
 * @return the block, valid until it is removed, or NULL when there is none */
KIVAPI_EXPORT const KivDataBlock *KIVAPI_CALL GetFirstBlock(void);

/** @brief Copies a unit's 654-byte record.
 * @param nIndex the unit's index, below GetNumberOfKIVs()
 * @param pInfo where the record goes
 * @return 1, or 0 when nIndex is out of range (nothing written) */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetKivInfo(uint32_t nIndex, KivInfo *pInfo);

/** @brief The entries of the last summary map received, terminator included.
 * @return the entries, valid until the next summary map access starts, or NULL */
KIVAPI_EXPORT const MapSumEl *KIVAPI_CALL GetMapSumElArray(void);

/** @brief The number of complete data blocks waiting in the queue. */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetNumberOfBlocks(void);

/** @brief The number of units that have announced themselves. */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetNumberOfKIVs(void);

/** @brief The status: 4 while an operation is in progress, otherwise the result
 *         code of the last operation (the unit's result, or 3 after a cancel).
 *
 * A unit may itself end an operation with result 4; the host guide says how
 * to tell that from an operation in progress. */
KIVAPI_EXPORT int32_t KIVAPI_CALL GetStatus(void);

/** @brief Opens the stream and broadcasts a discovery request.
 * @return 1 when the stream is open, -1 when it is not (the trace says why) */
KIVAPI_EXPORT int32_t KIVAPI_CALL Open(void);

/** @brief Broadcasts a discovery request; units already listed stay listed.
 * @return 0 when sent, otherwise the network error code */
KIVAPI_EXPORT int32_t KIVAPI_CALL RefreshAvailableKIVs(void);

/** @brief Empties the block queue, including the block being filled. */
KIVAPI_EXPORT void KIVAPI_CALL RemoveAllBlocks(void);

/** @brief Frees the oldest complete block; does nothing when there is none. */
KIVAPI_EXPORT void KIVAPI_CALL RemoveFirstBlock(void);

/** @brief Waits for an operation to end, then returns what GetStatus returns.
 *
 * The library signals only the end of an operation (and a cancel or Close),
 * never a block: drain the blocks between short waits. Returns at once while
 * the stream is closed.
 * @param wTimeoutMs the longest wait in milliseconds; 0 does not wait
 * @return the status after the wait */
KIVAPI_EXPORT int32_t KIVAPI_CALL WaitForStatusChange(uint16_t wTimeoutMs);

#ifdef __cplusplus
}
#endif

#endif /* KIVAPI_KIVAPI_H */
