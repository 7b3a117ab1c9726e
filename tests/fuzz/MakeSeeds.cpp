// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpus: programs built from the datagrams a unit really
// sends (the wire records' own encoders), each in the operation state where
// it belongs, and a few where it does not.
#include "FuzzProgram.h"
#include "protocol/Protocol.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using namespace kivfuzz;

// The vector gets its full size first because the encoder writes through a raw pointer. Without
// data the datagram ends at kStrmDataOffset.
Bytes StrmDrv(const kiv::StrmDrvPkt &rec, const Bytes &data = {})
{
    Bytes d(kiv::kStrmDataOffset + data.size());
    kiv::BuildStrmDrvDatagram(d.data(), rec, data.data(), static_cast<int>(data.size()));
    return d;
}

// The payload counts up from the low byte of lba, so Data(100, 2) holds 100, 101 and so on,
// wrapping from 255 to 0 at offset 156. The unit size must match the operation the seed starts.
Bytes Data(int64_t lba, int64_t count, uint16_t unitSize = 512)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Data;
    rec.qLba = lba;
    rec.qCount = count;
    rec.wUnitSize = unitSize;
    rec.abUnitStatus[0] = 1;
    Bytes data(static_cast<size_t>(count * unitSize));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(lba + i);
    return StrmDrv(rec, data);
}

// A reply without payload. A zero lba and count name no range; the write seeds fill them in to
// acknowledge one part.
Bytes Result(uint8_t bCmd, uint16_t wResult, int64_t lba = 0, int64_t count = 0)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = bCmd;
    rec.wResult = wResult;
    rec.qLba = lba;
    rec.qCount = count;
    return StrmDrv(rec);
}

Bytes Status(uint8_t status)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Status;
    // The status value travels in the bAccess field.
    rec.bAccess = status;
    return StrmDrv(rec);
}

Bytes Map(int entries)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_SummaryMap;
    Bytes data;
    for (int i = 0; i < entries; ++i) {
        uint8_t el[kiv::kMapSumElSize];
        // Values start at 100 so that no entry looks like the terminator, which ReadMap recognises
        // by a value of 0. Map(2) holds 100 with 1, 101 with 2, then the zero entry.
        kiv::StoreLe64(el, uint64_t{100} + static_cast<uint64_t>(i));
        el[8] = static_cast<uint8_t>(i + 1);
        data.insert(data.end(), el, el + sizeof el);
    }
    data.resize(data.size() + kiv::kMapSumElSize, 0); // the terminator
    return StrmDrv(rec, data);
}

Bytes Announcement()
{
    uint8_t info[kiv::kKivInfoSize] = {};
    // The texts as kivsim's first unit sends them, terminators included.
    std::memcpy(info + kiv::kivinfo::szKivStr1, "KIVSIM", 7);
    // The count takes in the closing zero: 20 characters and 1.
    std::memcpy(info + kiv::kivinfo::szKivStr2, "Simulated KIV unit 1", 21);
    std::memcpy(info + kiv::kivinfo::szSourceStr1, "kivsim", 7);
    std::memcpy(info + kiv::kivinfo::szSourceStr2, "pattern image", 14);
    kiv::StoreLe16(info + kiv::kivinfo::wKivVersion, 0x0100);
    kiv::StoreLe32(info + kiv::kivinfo::dwZek, 0x5A10);
    kiv::StoreLe32(info + kiv::kivinfo::dwKivTerminal, 1);
    Bytes d(kiv::kUnitInfoPktSize);
    kiv::BuildUnitInfo(d.data(), info);
    return d;
}

Bytes FwService()
{
    kiv::FwServicePkt p{};
    p.Key = 0x12345678;
    p.Cmd = -1;
    p.Param1 = 0x1122334455667788ull;
    // The scrambling changes p in place, so it has to come before p is built into the datagram.
    kiv::ScrambleFwService(p);
    Bytes d(kiv::kPktHdrSize + kiv::kFwServicePktSize);
    kiv::BuildFwService(d.data(), p);
    return d;
}

// A bare header of type 11 with zeros behind it; the 40 given to the header is the size of the
// whole datagram.
Bytes Type11()
{
    Bytes d(40, 0);
    kiv::EncodePktHdr(d.data(), 40, 11);
    return d;
}

struct Seed {
    std::string name;
    Bytes prog;
};

// The start byte has to come first, as RunProgram reads it before any step.
Bytes Program(uint8_t start, const std::vector<Bytes> &datagrams)
{
    Bytes prog{start};
    for (const Bytes &d : datagrams)
        AppendDatagram(prog, d);
    return prog;
}

std::vector<Seed> Seeds()
{
    std::vector<Seed> s;
    // Four datagrams of 2 units cover exactly the 8 units from 100 that kStartRead asks for.
    s.push_back({"read-in-order", Program(kStartRead, {Data(100, 2), Data(102, 2), Data(104, 2),
                                                       Data(106, 2), Result(2, 0)})});
    s.push_back(
        {"read-gap", Program(kStartRead, {Data(100, 2), Data(104, 2), Data(106, 2), Data(102, 2),
                                          Data(104, 2), Data(106, 2), Result(2, 0)})});
    s.push_back({"read-error", Program(kStartReading, {Result(2, 7)})});
    // All 4 units are stored before the first datagram here, so the first response meets a
    // complete read and the second comes after it.
    s.push_back({"read-response-first", Program(kStartAllReceived, {Result(2, 0), Result(2, 4)})});
    // The write is 6 units from 100, acknowledged in twos, with the first acknowledgement repeated
    // as a duplicate.
    s.push_back(
        {"write-acks", Program(kStartWrite512, {Result(2, 0, 100, 2), Result(2, 0, 100, 2),
                                                Result(2, 0, 102, 2), Result(2, 0, 104, 2)})});
    // Two ranges acknowledge 2000 of the 2500 one-byte units; the last result names no range.
    s.push_back({"write-bytes", Program(kStartWrite1, {Result(2, 0, 100, 1000),
                                                       Result(2, 0, 1100, 1000), Result(2, 0)})});
    s.push_back({"summary-map", Program(kStartSummaryMap, {Map(2), Map(1)})});
    s.push_back({"summary-map-full", Program(kStartSummaryMap, {Map(172)})});
    s.push_back({"status", Program(kStartRead, {Status(2), Status(1), Status(3), Status(0)})});
    // Nothing has been requested in the idle state, so the result and the data at the end are
    // unsolicited.
    s.push_back({"unit-talk", Program(kStartIdle, {Announcement(), FwService(), Type11(),
                                                   Result(5, 0), Data(0, 2)})});
    s.push_back({"bytes-read", [] {
                     // The operands are low byte first: lba 0x0100 is 256, count 0x1000 is 4096,
                     // and size byte 1 selects one-byte units in UnitSizeOf. The four datagrams
                     // start at 256, 1280, 2304 and 3328.
                     Bytes p{kStartIdle, kStepAccess, 1, 0x00, 0x01,
                             0x00,       0x10,        1, 0}; // 4096 bytes at 256
                     for (int i = 0; i < 4; ++i)
                         AppendDatagram(p, Data(256 + i * 1024, 1024, 1));
                     return p;
                 }()});
    s.push_back({"steps", [] {
                     Bytes p = Program(kStartReading, {Data(102, 2)});
                     // The operands must be complete, or later bytes would be read as the wrong
                     // steps: the drain takes one byte, and the access takes seven, here 6 and six
                     // zeros. The step that AppendStrmDrv adds then begins where Access stops
                     // reading.
                     const uint8_t steps[] = {kStepTimer,  kStepStatus, kStepDrain, 0, kStepMap,
                                              kStepCancel, kStepAccess, 6,          0, 0,
                                              0,           0,           0,          0};
                     p.insert(p.end(), std::begin(steps), std::end(steps));
                     AppendStrmDrv(p, Map(3));
                     return p;
                 }()});
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    for (const Seed &seed : Seeds()) {
        // Binary mode keeps the bytes as they are; a seed of the same name is overwritten.
        std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(seed.prog.data()),
                  static_cast<std::streamsize>(seed.prog.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", seed.name.c_str());
            return 1;
        }
    }
    return 0;
}
