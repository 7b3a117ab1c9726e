// SPDX-License-Identifier: Apache-2.0
// The receive thread: one datagram per turn, filtered by source port and
// signature, dispatched by type, and accounted for the throughput line.
// Every datagram is untrusted: it sits in a cleared buffer of the full
// receive size, and nothing is read outside that buffer.
#include "KivTracePhrases.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{

constexpr int kEscapedPerByte = 4; // "\\xNN"

// A unit's texts come off the wire: a control byte in them could start a
// line of its own (a forged unit or completion line for whoever reads the
// trace) or drive the terminal that shows it. Control bytes are written as
// \xNN: C0 and DEL, and 0x80 to 0x9F, which a terminal of 8-bit characters
// takes as C1 controls (0x9B begins a CSI sequence) and which is the second
// byte of every C1 control in UTF-8. Every other byte, the backslash
// included, goes out as it came, so printable texts read exactly as before.
// `out` needs
// kEscapedPerByte * size + 1 bytes.
void CopyTraceText(const uint8_t *field, int size, char *out)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < size && field[i] != 0; ++i) {
        const uint8_t c = field[i];
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 15];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
}

} // namespace

bool CKivDataStrm::FromSelectedUnit(const plat::SockAddrIn &from) const
{
    // Address 0 means no unit is selected yet: nothing passes then.
    const uint32_t selected = m_UnitAddr.Load().sin_addr;
    return selected != 0 && from.sin_addr == selected;
}

void CKivDataStrm::ReceiveLoop()
{
    m_RecvStats.nWindowStartMs = GetTimeMs();
    m_RecvStats.nCount = 0;
    m_RecvStats.nBytes = 0;
    uint8_t abBuf[kiv::kRecvBufferSize];
    while (m_bRecvRun.load() != 0) {
        std::memset(abBuf, 0, sizeof(abBuf));
        plat::SockAddrIn from{};
        const int n = plat::SockRecvFrom(m_Socket.load(), abBuf, sizeof(abBuf), &from);
        if (n < 0) {
            const int err = plat::LastSocketError();
            if (err != plat::kErrIntr) { // 10004: the close ended the call
                TracePrintf("recv() failed: error %d\n", err);
            }
        } else if (n == 0) {
            TracePrintf("\nConnection was closed.\n");
        } else {
            try {
                HandleDatagram(abBuf, n, from);
            } catch (...) {
                // One datagram that could not be handled must not end the thread.
            }
        }
    }
}

void CKivDataStrm::HandleDatagram(const uint8_t *pBuf, int n, const plat::SockAddrIn &from)
{
    if (plat::NetToHost16(from.sin_port) == m_wUnitPort && pBuf[0] == kiv::kSignature) {
        switch (kiv::PktTypeOf(pBuf, n)) {
        case kiv::PktType_UnitInfo:
            HandleUnitInfo(pBuf, n, from);
            break;
        case kiv::PktType_StrmDrv:
            if (FromSelectedUnit(from)) {
                HandleStrmDrvPkt(pBuf, n);
            }
            break;
        case kiv::PktType_FwService:
            if (FromSelectedUnit(from)) {
                HandleFwService(pBuf, n);
            }
            break;
        default: // type 11 and every other value: nothing
            break;
        }
    }
    AccountDatagram(n);
}

// The record is read out of the datagram once, for the trace line and the
// registry alike.
void CKivDataStrm::HandleUnitInfo(const uint8_t *pBuf, int n, const plat::SockAddrIn &from)
{
    if (!AdmitUnit(from)) {
        return;
    }
    uint8_t abInfo[kiv::kKivInfoSize];
    kiv::ReadKivInfo(pBuf, n, abInfo);
    TraceUnitLine(abInfo, from);
    InsertUnit(from, abInfo);
}

// A full registry takes no new address. Such a unit gets no unit line
// either: a reader of the trace would take it for a listed unit. Units that
// announce themselves unasked fill it up to kMaxUnits; the room behind is
// for units that answer our own discovery, so that a peer flooding it with
// made-up addresses cannot keep a real unit out. Each limit is traced once.
// This thread is the registry's only writer, so it reads it without the
// guard.
bool CKivDataStrm::AdmitUnit(const plat::SockAddrIn &from)
{
    const uint32_t n = m_Units.GetLength();
    if (m_Units.Contains(from)) {
        return true;
    }
    if (n + 1 < policy::kMaxUnits) {
        return true;
    }
    // Only at the limits is the clock read, once for this datagram.
    const int64_t nNowUs = NowUs();
    if (n + 1 == policy::kMaxUnits) {
        m_nUnaskedFullAtUs = nNowUs;
        return true;
    }
    if (!m_Units.IsFull()) {
        if (AnswersOurDiscovery(nNowUs)) {
            return true;
        }
        if (!m_bRegistryFullTraced) {
            m_bRegistryFullTraced = true;
            TracePrintf("\nCKivDataStrm: unit registry full (%u units); units at new addresses "
                        "are listed only when they answer a discovery\n",
                        static_cast<unsigned>(n));
        }
        return false;
    }
    if (!m_bAnswerRoomFullTraced) {
        m_bAnswerRoomFullTraced = true;
        TracePrintf("\nCKivDataStrm: unit registry full (%u units, the room kept for answers "
                    "to discovery included); units at new addresses are not listed\n",
                    static_cast<unsigned>(n));
    }
    return false;
}

// Texts are copied into terminated buffers first, so that a unit that
// leaves one unterminated cannot make the line read past its space.
void CKivDataStrm::TraceUnitLine(const uint8_t *pInfo, const plat::SockAddrIn &from)
{
    namespace ki = kiv::kivinfo;
    char szStr1[kEscapedPerByte * ki::szKivStr1Size + 1];
    char szStr2[kEscapedPerByte * ki::szKivStr2Size + 1];
    char szSrc1[kEscapedPerByte * ki::szSourceStr1Size + 1];
    char szSrc2[kEscapedPerByte * ki::szSourceStr2Size + 1];
    CopyTraceText(pInfo + ki::szKivStr1, ki::szKivStr1Size, szStr1);
    CopyTraceText(pInfo + ki::szKivStr2, ki::szKivStr2Size, szStr2);
    CopyTraceText(pInfo + ki::szSourceStr1, ki::szSourceStr1Size, szSrc1);
    CopyTraceText(pInfo + ki::szSourceStr2, ki::szSourceStr2Size, szSrc2);
    // The address as it travels, first byte least significant.
    const unsigned addr = from.sin_addr;
    TracePrintf("\n" KIV_TRACE_UNIT_HEADER "%X %u: %s %s (M%d/%d/%d)\n" KIV_TRACE_UNIT_ZEK
                "%X" KIV_TRACE_UNIT_TERMINAL "%X\n" KIV_TRACE_UNIT_SOURCE "%s %s\n",
                static_cast<unsigned>(kiv::LoadLe16(pInfo + ki::wKivVersion)), addr, szStr1, szStr2,
                static_cast<int>(kiv::LoadLe16(pInfo + ki::wM1)), static_cast<int>(pInfo[ki::bM2]),
                static_cast<int>(pInfo[ki::bM3]),
                static_cast<unsigned>(kiv::LoadLe32(pInfo + ki::dwZek)),
                static_cast<unsigned>(kiv::LoadLe32(pInfo + ki::dwKivTerminal)), szSrc1, szSrc2);
}

void CKivDataStrm::HandleFwService(const uint8_t *pBuf, int n)
{
    m_FwService = kiv::ReadFwService(pBuf, n); // unscrambled by the reader
    TracePrintf("\nCKivDataStrm: FwServicePkt: Cmd=%d, Key=%X, Param1=%I64X, Param2=%I64X, "
                "Result1=%I64X, data[%016I64X]\n",
                static_cast<int>(m_FwService.Cmd), static_cast<unsigned>(m_FwService.Key),
                static_cast<uint64_t>(m_FwService.Param1),
                static_cast<uint64_t>(m_FwService.Param2),
                static_cast<uint64_t>(m_FwService.Result1), kiv::LoadLe64(m_FwService.data));
}

// Every non-empty datagram counts, whatever the filter did with it. Less
// than one millisecond gives no figure: the line is skipped and the window
// goes on, so the next line still covers these bytes.
void CKivDataStrm::AccountDatagram(int n)
{
    // A long image passes 2^31 datagrams: the count wraps instead of overflowing.
    m_RecvStats.nCount = static_cast<int32_t>(static_cast<uint32_t>(m_RecvStats.nCount) + 1u);
    m_RecvStats.nBytes += n;
    if (m_RecvStats.nCount % policy::kThroughputEveryDatagrams != 0) {
        return;
    }
    const int64_t nElapsedMs = GetTimeMs() - m_RecvStats.nWindowStartMs;
    if (nElapsedMs < 1) {
        return;
    }
    // The line's figure is 32 bits; a window that spans a clock step may
    // give more.
    const int64_t nRate = std::min<int64_t>(m_RecvStats.nBytes / nElapsedMs, INT32_MAX);
    TracePrintf(" %d Bytes/Ms;  ", static_cast<int>(nRate));
    m_RecvStats.nWindowStartMs = GetTimeMs();
    m_RecvStats.nBytes = 0;
}
