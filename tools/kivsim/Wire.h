// SPDX-License-Identifier: Apache-2.0
// The unit's side of the wire: the datagrams a unit sends and the parse of
// what it hears. Built on the packed records of Protocol.h only.
#pragma once

#include "Protocol.h"
#include "Sim.h"

#include <cstdint>
#include <vector>

namespace kivsim
{

constexpr int kMaxDatagram = 2048; // more than anything a unit sends or accepts

// What a unit heard, with missing bytes read as zero.
struct Heard {
    uint8_t signature = 0;
    uint8_t type = 0;              // byte 4
    uint16_t serviceCmd = 0;       // type 3
    kiv::StrmDrvPkt rec{};         // type 6
    const uint8_t *data = nullptr; // type 6: bytes from offset 36
    int dataLen = 0;
};
Heard ParseHeard(const uint8_t *buf, int len);

// Each builder writes a whole datagram into buf and returns its length.
// BuildStrmDrv's data may already lie in place at buf + 36.
int BuildStrmDrv(uint8_t *buf, const kiv::StrmDrvPkt &rec, const uint8_t *data, int dataLen);
int BuildStatusAnswer(uint8_t *buf, uint8_t status);
int BuildResult(uint8_t *buf, uint8_t bCmd, const kiv::StrmDrvPkt &request, uint16_t result);
int BuildSummaryMap(uint8_t *buf, const std::vector<SummaryEntry> &entries, uint8_t terminatorType,
                    uint16_t result);
void BuildKivInfo(const UnitConfig &cfg, uint8_t out[kiv::kKivInfoSize]);
std::vector<uint8_t> BuildAnnouncement(const UnitConfig &cfg);
// `plain` goes out scrambled with its Key.
int BuildScrambledFwService(uint8_t *buf, const kiv::FwServicePkt &plain);
int BuildType11(uint8_t *buf);

// XOR of the 70 words at record offsets 5..284 with Key: scrambles and
// unscrambles alike.
void ScrambleFw(kiv::FwServicePkt &pkt);

} // namespace kivsim
