// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the receive thread on its real socket. One stream, opened
// once and bound to 127.0.0.1 in a private namespace, takes each input as
// an operation to start and then datagrams of any length (up to 2047 bytes,
// so that some are longer than the receive buffer) from the selected unit,
// from another unit and from a wrong port, sent for real. An empty datagram
// closes each input; the input is done when the receive thread has traced
// it. The receive thread must live through everything, every datagram too
// long for the buffer must be traced as such and discarded, and the blocks
// it stored must be whole.
#include "FuzzNet.h"
#include "protocol/Protocol.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

using kivfuzz::Peer;

constexpr int kMaxDatagrams = 64;
constexpr size_t kMaxDatagramLen = 2048; // exclusive
const std::string kEmptyLine = "\nConnection was closed.\n";
const std::string kTooLongLine = "recv() failed: error 10040\n";

[[noreturn]] void Broken(const char *why)
{
    std::fprintf(stderr, "recv loop target: %s\n", why);
    __builtin_trap();
}

struct Rig {
    kivfuzz::TraceCounter trace{{kEmptyLine, kTooLongLine}};
    CKivDataStrm strm;
    Peer unit{2, kiv::KIV_PORT_UNIT};
    Peer other{3, kiv::KIV_PORT_UNIT};
    Peer wrongPort{2, kiv::KIV_PORT_UNIT + 1};
    std::vector<uint8_t> writeData = std::vector<uint8_t>(size_t{64} * 512, 0x5A);
    uint64_t empties = 0;

    Rig()
    {
        kivfuzz::RequireLoopbackOnly();
        kivfuzz::WriteAdapterValue(kivfuzz::MakeRegistryRoot(), std::string("127.0.0.1") + '\0');
        if (!unit.Bound() || !other.Bound() || !wrongPort.Bound() || !strm.Open())
            Broken("cannot open the stream or bind the peers");
        uint8_t info[kiv::kKivInfoSize] = {};
        std::copy_n("FUZZ", 4, info);
        uint8_t d[kiv::kUnitInfoPktSize];
        kiv::BuildUnitInfo(d, info);
        unit.SendTo(KivDataStrmTestSeam::LocalPort(strm), d, sizeof d);
        Sentinel();
        plat::SockAddrIn addr{};
        if (!KivDataStrmTestSeam::Units(strm).GetAddr(0, &addr) || !strm.ConnectToKIV(0))
            Broken("the unit did not get into the registry");
    }

    // An empty datagram from the unit; returns when the receive thread has
    // handled it, and so everything sent before it.
    void Sentinel()
    {
        unit.SendTo(KivDataStrmTestSeam::LocalPort(strm), nullptr, 0);
        ++empties;
        if (!trace.WaitFor(kEmptyLine, empties, 10000))
            Broken("the receive thread did not take an empty datagram within 10 s");
    }

    void Start(uint8_t op)
    {
        switch (op % 5) {
        case 1:
            strm.AccessData(1, 0, 0, 64, 0, 0, 512, nullptr);
            break;
        case 2:
            strm.AccessData(StrmPktAccess_Write, 0, 0, 64, 0, 0, 512, writeData.data());
            break;
        case 3:
            strm.AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 512, nullptr);
            break;
        case 4:
            strm.CancelCurrentOperation();
            break;
        default:
            break;
        }
    }

    void CheckBlocks()
    {
        while (const KivDataBlock *b = strm.GetFirstBlock()) {
            if (b->qUnitCount < 1 || b->dwUnitSize < 1 ||
                b->qUnitCount > static_cast<int64_t>(KIV_BLOCK_DATA_SIZE / b->dwUnitSize))
                Broken("a block that does not hold its units");
            strm.RemoveFirstBlock();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig *rig = new Rig; // lives as long as the process: its threads use it
    size_t i = 0;
    auto byte = [&] { return i < size ? data[i++] : uint8_t{0}; };
    rig->Start(byte());
    const uint64_t tooLongBefore = rig->trace.Count(kTooLongLine);
    uint64_t tooLong = 0;
    std::vector<uint8_t> d;
    for (int n = 0; n < kMaxDatagrams && i < size; ++n) {
        const uint8_t who = byte();
        const size_t len = (byte() | (size_t{byte()} << 8)) % kMaxDatagramLen;
        const size_t take = std::min(len, size - i);
        d.assign(data + i, data + i + take);
        d.resize(len, 0); // a short input still makes a long datagram
        i += take;
        const Peer &from = who % 3 == 0 ? rig->unit : who % 3 == 1 ? rig->other : rig->wrongPort;
        if (!from.SendTo(KivDataStrmTestSeam::LocalPort(rig->strm), d.data(), d.size()))
            Broken("cannot send on loopback");
        rig->empties += len == 0 ? 1 : 0;
        tooLong += len > static_cast<size_t>(kiv::kRecvBufferSize) ? 1 : 0;
    }
    rig->Sentinel();
    if (rig->trace.Count(kTooLongLine) != tooLongBefore + tooLong)
        Broken("a datagram longer than the buffer was not refused as one");
    rig->CheckBlocks();
    rig->strm.CancelCurrentOperation();
    rig->strm.RemoveAllBlocks();
    rig->unit.Drain();
    return 0;
}
