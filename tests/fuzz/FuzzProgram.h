// SPDX-License-Identifier: Apache-2.0
// The fuzz input is a small program for one stream object: a first byte
// that puts the operation into a state (idle, a read, a write, a summary
// map, a read that has data or all of its data), then steps: datagrams from
// any address and port through the receive thread's filter and dispatch,
// datagrams straight into the stream-driver handler, new requests, cancels,
// timer turns with their deadlines passed, block drains, summary array and
// status reads. Shared by the fuzz target, the seed writer and the replay
// test, so that all three read the same bytes the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivfuzz
{

enum Step : uint8_t {
    kStepDatagram = 0, // [addr][port][len lo][len hi][bytes]: HandleDatagram
    kStepStrmDrv = 1,  // [len lo][len hi][bytes]: HandleStrmDrvPkt
    kStepAccess = 2,   // [kind][lba lo][lba hi][count lo][count hi][size][flags]: AccessData
    kStepCancel = 3,
    kStepTimer = 4,  // every deadline passed, then one timer turn
    kStepDrain = 5,  // [how]: take one block, or all, or RemoveAllBlocks
    kStepMap = 6,    // read the summary array to its terminator
    kStepStatus = 7, // GetStatus, WaitForStatusChange(0)
    kStepCount = 8,
};

enum StartState : uint8_t {
    kStartIdle = 0,
    kStartRead = 1,
    kStartWrite512 = 2,
    kStartWrite1 = 3,
    kStartSummaryMap = 4,
    kStartReading = 5,     // a read with its first units stored
    kStartAllReceived = 6, // a read whose units all arrived, waiting for its response
    kStartCount = 7,
};

// The address byte of a datagram step: below this, the selected unit's
// address; otherwise four bytes of address follow. The port byte alike:
// below it, the unit port; otherwise two bytes of port follow.
constexpr uint8_t kFromSelected = 0x80;
constexpr uint8_t kFromUnitPort = 0x80;

// Runs one program on a fresh stream object; traps when an invariant of the
// block queue or the summary array does not hold.
void RunProgram(const uint8_t *data, size_t size);

// Helpers for writing seeds.
void AppendDatagram(std::vector<uint8_t> &prog, const std::vector<uint8_t> &dgram);
void AppendStrmDrv(std::vector<uint8_t> &prog, const std::vector<uint8_t> &dgram);

} // namespace kivfuzz
