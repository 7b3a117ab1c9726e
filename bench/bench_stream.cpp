// SPDX-License-Identifier: Apache-2.0
// What the receive thread spends per datagram inside the stream engine, on a
// stream object of our own with no socket (sends go to a hook that counts).
//   BM_HandleStrmDrvPkt      one in-order data datagram of 2 x 512 bytes
//   BM_ReceiveTurn           the same with the receive loop's own work around
//                            it: the 1600-byte clear, filter, dispatch and
//                            accounting (everything but the recvfrom)
//   BM_Announcement/N        one announcement into a registry of N units:
//                            flat in N when the registry's pass does not show
//   BM_NewUnit/N             an announcement from a new address after N others:
//                            an insert while the registry has room, a refusal
//                            (one pass) once it holds its 4096
//   BM_RegistryAppend/N      the registry alone, with no cap: an append after
//                            N units (the pass and the geometric growth)
// Figures: the time per iteration is the time per datagram. The trace goes to a sink that drops it,
// so the formatting is counted and the terminal is not.
#include "protocol/Protocol.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "trace/Trace.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>

namespace
{

constexpr uint16_t kUnitPortNet = plat::HostToNet16(kiv::KIV_PORT_UNIT);

int32_t CountSend(void *ctx, const uint8_t *, int, const plat::SockAddrIn &)
{
    ++*static_cast<int64_t *>(ctx);
    return 0;
}

void DropTrace(const char *, size_t, void *) {}

plat::SockAddrIn UnitAddr(uint32_t hostOrder)
{
    return plat::SockAddrIn{plat::kAfInet, kUnitPortNet, plat::HostToNet32(hostOrder), {}};
}

// A stream object with a read of many units in progress.
struct ReadingStream {
    CKivDataStrm strm;
    int64_t sends = 0;
    uint8_t buf[kiv::kRecvBufferSize] = {};

    ReadingStream()
    {
        TraceSetSink(DropTrace, nullptr);
        KivDataStrmTestSeam::SendHook(strm) = CountSend;
        KivDataStrmTestSeam::SendHookCtx(strm) = &sends;
        KivDataStrmTestSeam::UnitAddr(strm).Store(UnitAddr(0x7F000002));
        strm.AccessData(1, 0, 0, int64_t(1) << 40, 0, 0, 512, nullptr);
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_Data;
        rec.qCount = 2;
        rec.wUnitSize = 512;
        uint8_t data[1024];
        for (int i = 0; i < 1024; ++i) {
            data[i] = uint8_t(i * 7);
        }
        kiv::BuildStrmDrvDatagram(buf, rec, data, sizeof data);
    }
    ~ReadingStream() { TraceSetSink(nullptr, nullptr); }

    void SetLba(int64_t lba) { kiv::StoreLe64(buf + kiv::kPktHdrSize + 4, uint64_t(lba)); }
    // As a host keeping up would: complete blocks leave as they appear.
    void Drain()
    {
        while (strm.GetNumberOfBlocks() > 0) {
            strm.RemoveFirstBlock();
        }
    }
};

void BM_HandleStrmDrvPkt(benchmark::State &state)
{
    ReadingStream rs;
    int64_t lba = 0;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        rs.SetLba(lba);
        KivDataStrmTestSeam::HandleStrmDrvPkt(rs.strm, rs.buf);
        lba += 2;
        if ((lba & 255) == 0) {
            rs.Drain();
        }
    }
    state.counters["sends"] = double(rs.sends);
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_HandleStrmDrvPkt);

void BM_ReceiveTurn(benchmark::State &state)
{
    ReadingStream rs;
    uint8_t turn[kiv::kRecvBufferSize];
    const plat::SockAddrIn from = UnitAddr(0x7F000002);
    int64_t lba = 0;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        std::memset(turn, 0, sizeof turn);
        rs.SetLba(lba);
        std::memcpy(turn, rs.buf, kiv::kMaxRequestSize); // stands in for recvfrom
        KivDataStrmTestSeam::HandleDatagram(rs.strm, turn, kiv::kMaxRequestSize, from);
        lba += 2;
        if ((lba & 255) == 0) {
            rs.Drain();
        }
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_ReceiveTurn);

// Units announce from 127.0.0.2 up; the registry already holds all N, so
// every announcement is an update found by the registry's lookup.
void BM_Announcement(benchmark::State &state)
{
    const auto units = uint32_t(state.range(0));
    TraceSetSink(DropTrace, nullptr);
    CKivDataStrm strm;
    uint8_t buf[kiv::kRecvBufferSize] = {};
    uint8_t info[kiv::kKivInfoSize] = {};
    std::memcpy(info, "KIVSIM", 7);
    kiv::BuildUnitInfo(buf, info);
    for (uint32_t i = 0; i < units; ++i) {
        KivDataStrmTestSeam::HandleDatagram(strm, buf, kiv::kUnitInfoPktSize,
                                            UnitAddr(0x7F000002 + i));
    }
    uint32_t i = 0;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        // The last unit first: the one a linear pass reaches last.
        KivDataStrmTestSeam::HandleDatagram(strm, buf, kiv::kUnitInfoPktSize,
                                            UnitAddr(0x7F000002 + units - 1 - i));
        i = (i + 1) % units;
    }
    state.counters["units_listed"] = double(strm.GetNumberOfKIVs());
    TraceSetSink(nullptr, nullptr);
}
BENCHMARK(BM_Announcement)->Arg(1)->Arg(250);

plat::SockAddrIn FloodAddr(uint32_t i)
{
    return UnitAddr(0x0A000000u + i); // 10.0.0.0 and up: never sent to, only a key
}

// Each iteration is an announcement from an address not heard before, after
// N of them; 1000 iterations, so that the registry grows by no more than that.
void BM_NewUnit(benchmark::State &state)
{
    const auto before = uint32_t(state.range(0));
    TraceSetSink(DropTrace, nullptr);
    auto strm = std::make_unique<CKivDataStrm>();
    uint8_t buf[kiv::kRecvBufferSize] = {};
    uint8_t info[kiv::kKivInfoSize] = {};
    std::memcpy(info, "FLOOD", 6);
    kiv::BuildUnitInfo(buf, info);
    for (uint32_t i = 0; i < before; ++i) {
        KivDataStrmTestSeam::HandleDatagram(*strm, buf, kiv::kUnitInfoPktSize, FloodAddr(i));
    }
    uint32_t i = before;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        KivDataStrmTestSeam::HandleDatagram(*strm, buf, kiv::kUnitInfoPktSize, FloodAddr(i++));
    }
    state.counters["units_listed"] = double(strm->GetNumberOfKIVs());
    TraceSetSink(nullptr, nullptr);
}
BENCHMARK(BM_NewUnit)->Arg(1000)->Arg(10000)->Arg(40000)->Iterations(1000);

void BM_RegistryAppend(benchmark::State &state)
{
    const auto before = uint32_t(state.range(0));
    CKivArray units(UINT32_MAX);
    const uint8_t info[kiv::kKivInfoSize] = {};
    for (uint32_t i = 0; i < before; ++i) {
        units.AddOrUpdate(FloodAddr(i), info);
    }
    uint32_t i = before;
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        units.AddOrUpdate(FloodAddr(i++), info);
    }
    state.counters["units_listed"] = double(units.GetLength());
}
BENCHMARK(BM_RegistryAppend)->Arg(1000)->Arg(10000)->Arg(40000)->Iterations(1000);

} // namespace

BENCHMARK_MAIN();
