// SPDX-License-Identifier: Apache-2.0
// The fifteen exports and the library's one stream object. Each export is a
// thin forward; none lets an exception reach the host.
#include "KivTracePhrases.h"
#include "include/KivAPI.h"
#include "platform/Net.h"
#include "stream/KivDataStrm.h"
#include "trace/Trace.h"

CKivDataStrm g_DataStrm;

namespace
{

// The library releases only the network stack reference it took: a
// WSACleanup without a matching WSAStartup would release one of the host's
// own and could shut down the host's sockets.
bool g_bNetStarted = false;

// Runs `f` and hands back its result, or `fallback` if it threw.
template <typename F, typename R> R Guarded(F f, R fallback)
{
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

template <typename F> void Guarded(F f)
{
    try {
        f();
    } catch (...) {
    }
}

int32_t OpenStream()
{
    // A refused second Open leaves the open session's trace where it is.
    if (!g_DataStrm.IsOpened()) {
        TraceReadSetting();
    }
    TracePrintf("Opening... ");
    // Refused before the network stack is touched: the open stream keeps
    // its own start of the stack, and nothing new is created.
    if (g_DataStrm.IsOpened()) {
        TracePrintf(KIV_TRACE_OPEN_FAILED "\n");
        return KIV_OPEN_FAILED;
    }
    const int err = plat::NetStartup();
    if (err != 0) {
        TracePrintf("WSAStartup failed with error %d\n", err);
        return KIV_OPEN_FAILED;
    }
    if (!g_DataStrm.Open()) {
        TracePrintf(KIV_TRACE_OPEN_FAILED "\n");
        plat::NetCleanup();
        return KIV_OPEN_FAILED;
    }
    g_bNetStarted = true;
    TracePrintf("Opening Completed\n");
    return KIV_OPEN_OK;
}

void CloseStream()
{
    TracePrintf("Closing... ");
    g_DataStrm.Close();
    if (g_bNetStarted) {
        g_bNetStarted = false;
        plat::NetCleanup(); // after the socket is closed
    }
    TracePrintf("Closing completed\n");
}

} // namespace

extern "C" {

KIVAPI_EXPORT int32_t KIVAPI_CALL AccessData(int32_t nAccessType, uint16_t wParam, int64_t nLba,
                                             int64_t nCount, uint16_t wFlags, uint8_t bParam,
                                             uint16_t wUnitSize, const void *pData)
{
    return Guarded(
        [&] {
            return g_DataStrm.AccessData(nAccessType, wParam, nLba, nCount, wFlags, bParam,
                                         wUnitSize, pData);
        },
        int32_t{plat::kErrNoBufs});
}

KIVAPI_EXPORT int32_t KIVAPI_CALL CancelCurrentOperation(void)
{
    return Guarded([] { return g_DataStrm.CancelCurrentOperation(); }, int32_t{plat::kErrNoBufs});
}

KIVAPI_EXPORT void KIVAPI_CALL Close(void)
{
    Guarded([] { CloseStream(); });
}

KIVAPI_EXPORT int32_t KIVAPI_CALL ConnectToKIV(uint32_t nIndex)
{
    return Guarded([&] { return int32_t{g_DataStrm.ConnectToKIV(nIndex) ? 1 : 0}; }, int32_t{0});
}

KIVAPI_EXPORT const KivDataBlock *KIVAPI_CALL GetFirstBlock(void)
{
    return Guarded([] { return g_DataStrm.GetFirstBlock(); },
                   static_cast<const KivDataBlock *>(nullptr));
}

KIVAPI_EXPORT int32_t KIVAPI_CALL GetKivInfo(uint32_t nIndex, KivInfo *pInfo)
{
    return Guarded(
        [&] {
            auto *pDst = reinterpret_cast<uint8_t *>(pInfo);
            return int32_t{g_DataStrm.GetKivInfo(nIndex, pDst) ? 1 : 0};
        },
        int32_t{0});
}

KIVAPI_EXPORT const MapSumEl *KIVAPI_CALL GetMapSumElArray(void)
{
    // kiv::MapSumElRec is the same 9-byte packed record as MapSumEl.
    static_assert(sizeof(kiv::MapSumElRec) == sizeof(MapSumEl));
    return Guarded([] { return reinterpret_cast<const MapSumEl *>(g_DataStrm.GetMapSumElArray()); },
                   static_cast<const MapSumEl *>(nullptr));
}

KIVAPI_EXPORT int32_t KIVAPI_CALL GetNumberOfBlocks(void)
{
    return Guarded([] { return g_DataStrm.GetNumberOfBlocks(); }, int32_t{0});
}

KIVAPI_EXPORT int32_t KIVAPI_CALL GetNumberOfKIVs(void)
{
    return Guarded([] { return g_DataStrm.GetNumberOfKIVs(); }, int32_t{0});
}

KIVAPI_EXPORT int32_t KIVAPI_CALL GetStatus(void)
{
    return Guarded([] { return g_DataStrm.GetStatus(); }, int32_t{0});
}

KIVAPI_EXPORT int32_t KIVAPI_CALL Open(void)
{
    return Guarded([] { return OpenStream(); }, int32_t{KIV_OPEN_FAILED});
}

KIVAPI_EXPORT int32_t KIVAPI_CALL RefreshAvailableKIVs(void)
{
    return Guarded([] { return g_DataStrm.BroadcastDiscoverService(); }, int32_t{plat::kErrNoBufs});
}

KIVAPI_EXPORT void KIVAPI_CALL RemoveAllBlocks(void)
{
    Guarded([] { g_DataStrm.RemoveAllBlocks(); });
}

KIVAPI_EXPORT void KIVAPI_CALL RemoveFirstBlock(void)
{
    Guarded([] { g_DataStrm.RemoveFirstBlock(); });
}

KIVAPI_EXPORT int32_t KIVAPI_CALL WaitForStatusChange(uint16_t wTimeoutMs)
{
    return Guarded([&] { return g_DataStrm.WaitForStatusChange(wTimeoutMs); }, int32_t{0});
}

} // extern "C"
