// SPDX-License-Identifier: Apache-2.0
// Nothing lost under faults: reads of 32 MiB and writes of 4 MiB through the
// library, each checked byte for byte against the unit's pattern or the
// written source, while the unit drops, duplicates, reorders and delays
// datagrams, falls silent, forgets its request, or several of these at once.
// Each case reports its figures (the suite's table).
#include "IntegrityFixture.h"

#include <functional>
#include <iterator>
#include <string>

namespace
{

using integrity::Figures;
using integrity::IntegrityTest;
using integrity::kSizeDivisor;
using kivsim::Kind;

constexpr int64_t kReadUnits = int64_t{32} * 2048 / kSizeDivisor;     // 32 MiB of 512-byte units
constexpr int64_t kWriteUnits = int64_t{4} * 2048 / kSizeDivisor;     // 4 MiB
constexpr int64_t kReadBytes1 = int64_t{32} * 1048576 / kSizeDivisor; // 32 MiB of 1-byte units
constexpr int64_t kWriteBytes1 = int64_t{4} * 1048576 / kSizeDivisor;
constexpr int kTimeoutMs = 270000; // within ctest's 300 s
// A lost datagram makes the library ask for the rest; when the first datagram
// of that answer is lost too, only the next status poll (up to 2 s) gets the
// read going again. The time thus grows with datagrams x loss^2: 32 MiB at
// 5 % takes about 3 minutes and at 20 % nearly an hour. The suite runs
// those levels on less data; the full sizes are the long cases below.
constexpr int64_t kReadUnitsAt5 = kReadUnits / 2;
constexpr int64_t kReadUnitsAt20 = kReadUnits / 32;
constexpr int kLongTimeoutMs = 2 * 3600000;

enum class Op { Read, Write };

struct Case {
    const char *name;
    Op op;
    uint16_t unitSize;
    int64_t count;
    // Sets the unit's faults (and simulator settings) for the case.
    std::function<void(kivsim::UnitConfig &, kivsim::SimConfig &)> setup;
    int timeoutMs = kTimeoutMs;
    // Sanitizer builds skip the cases that shrink to a few faults or none.
    bool small = true;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// The datagram half-way through the transfer, counted per kind.
constexpr int64_t kReadMiddle = kReadUnits / 2 / 2; // data datagrams carry 2 units
constexpr int64_t kWriteMiddle = kWriteUnits / 2 / 2;

kivsim::FaultRule Chance(double p)
{
    kivsim::FaultRule r;
    r.probability = p;
    return r;
}

kivsim::FaultRule At(int64_t ordinal)
{
    kivsim::FaultRule r;
    r.at = {ordinal};
    return r;
}

void Nothing(kivsim::UnitConfig &, kivsim::SimConfig &) {}

std::function<void(kivsim::UnitConfig &, kivsim::SimConfig &)> DataLoss(double p)
{
    return [p](kivsim::UnitConfig &u, kivsim::SimConfig &) {
        u.faults.To(Kind::Data).drop = Chance(p);
    };
}

std::function<void(kivsim::UnitConfig &, kivsim::SimConfig &)> ChunkLoss(double p)
{
    return [p](kivsim::UnitConfig &u, kivsim::SimConfig &) {
        u.faults.From(Kind::Data).drop = Chance(p);
    };
}

// Chunks are counted as the unit hears them: each lost chunk is heard once
// more when it is sent again, so the later ordinals move up by one.
void DupAckBeforeLostChunk(kivsim::UnitConfig &u, kivsim::SimConfig &)
{
    constexpr int64_t kChunks = kWriteUnits / 2;
    for (int64_t i = 1; i <= 3; ++i) {
        u.faults.To(Kind::Response).duplicate.at.push_back(i * kChunks / 4);
        u.faults.From(Kind::Data).drop.at.push_back(i * kChunks / 4 + i);
    }
}

// Everything at once: losses both ways, duplicates, reordering, delays,
// status answers lost, and a unit that keeps announcing itself and sending
// stray datagrams (firmware service, type 11, wrong port, bad signature,
// a foreign unit's data).
void ReadStorm(kivsim::UnitConfig &u, kivsim::SimConfig &s)
{
    auto &data = u.faults.To(Kind::Data);
    data.drop = Chance(0.01);
    data.duplicate = Chance(0.01);
    data.reorder = Chance(0.01);
    data.delay = Chance(0.005);
    u.faults.To(Kind::Response).drop = Chance(0.3);
    u.faults.To(Kind::Status).drop = Chance(0.3);
    u.faults.From(Kind::Response).drop = Chance(0.03); // re-requests lost
    s.announceEveryMs = 100;
    s.strayEveryMs = 20;
}

void WriteStorm(kivsim::UnitConfig &u, kivsim::SimConfig &s)
{
    u.faults.From(Kind::Data).drop = Chance(0.002);
    u.faults.From(Kind::Data).duplicate = Chance(0.01);
    auto &acks = u.faults.To(Kind::Response);
    acks.drop = Chance(0.002);
    acks.duplicate = Chance(0.05);
    acks.reorder = Chance(0.01);
    acks.delay = Chance(0.01);
    u.faults.To(Kind::Status).drop = Chance(0.3);
    s.announceEveryMs = 100;
    s.strayEveryMs = 20;
}

// clang-format off
const Case kCases[] = {
    // Reads of 32 MiB.
    {"ReadClean", Op::Read, 512, kReadUnits, Nothing},
    {"ReadLoss0_1", Op::Read, 512, kReadUnits, DataLoss(0.001), kTimeoutMs, false},
    {"ReadLoss1", Op::Read, 512, kReadUnits, DataLoss(0.01)},
    {"ReadLoss5", Op::Read, 512, kReadUnitsAt5, DataLoss(0.05)},
    {"ReadLoss20", Op::Read, 512, kReadUnitsAt20, DataLoss(0.20)},
    {"ReadFinalResponseLost", Op::Read, 512, kReadUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) { u.faults.To(Kind::Response).drop = At(1); }},
    {"ReadSilence10s", Op::Read, 512, kReadUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.faults.silenceMs = 10000;
         u.faults.To(Kind::Data).silence = At(kReadMiddle);
     }},
    {"ReadReboot", Op::Read, 512, kReadUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.faults.rebootMs = 1000;
         u.faults.To(Kind::Data).reboot = At(kReadMiddle);
     }},
    {"ReadDuplicate1", Op::Read, 512, kReadUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) { u.faults.To(Kind::Data).duplicate = Chance(0.01); }},
    {"ReadReorder1", Op::Read, 512, kReadUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) { u.faults.To(Kind::Data).reorder = Chance(0.01); }},
    {"ReadDelay1", Op::Read, 512, kReadUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) { u.faults.To(Kind::Data).delay = Chance(0.01); }},
    {"ReadRequestsLost", Op::Read, 512, kReadUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.faults.To(Kind::Data).drop = Chance(0.01);
         u.faults.From(Kind::Response).drop = Chance(0.1);
     }},
    {"ReadStorm", Op::Read, 512, kReadUnits, ReadStorm},
    {"ReadBytesLoss1", Op::Read, 1, kReadBytes1,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.unitSize1Bytes = kReadBytes1 + 4096;
         u.faults.To(Kind::Data).drop = Chance(0.01);
     }},
    // Writes of 4 MiB.
    {"WriteClean", Op::Write, 512, kWriteUnits, Nothing},
    {"WriteChunkLoss0_1", Op::Write, 512, kWriteUnits, ChunkLoss(0.001), kTimeoutMs, false},
    {"WriteChunkLoss1", Op::Write, 512, kWriteUnits, ChunkLoss(0.01)},
    {"WriteAckLoss0_5", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) { u.faults.To(Kind::Response).drop = Chance(0.005); }},
    {"WriteFinalAckLost", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) { u.faults.To(Kind::Response).drop = At(kWriteUnits / 2); }},
    // Duplicated acknowledgements and lost chunks together: a stale
    // acknowledgement taken for the lost chunk's would skip it.
    {"WriteDupAcksChunkLoss", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.faults.To(Kind::Response).duplicate = Chance(0.05);
         u.faults.From(Kind::Data).drop = Chance(0.003);
     }},
    // The same, placed: at three points an acknowledgement comes twice and
    // the very next chunk is lost. Taken for that chunk's acknowledgement,
    // the duplicate would skip it every time.
    {"WriteDupAckBeforeLostChunk", Op::Write, 512, kWriteUnits, DupAckBeforeLostChunk},
    {"WriteDupChunks", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) { u.faults.From(Kind::Data).duplicate = Chance(0.05); }},
    // A unit that reports "no request in hand" between chunks: a poll then
    // sends the chunk in flight again, and its second acknowledgement must
    // not be taken for the next chunk's.
    {"WriteEagerStatusChunkLoss", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.writeBusyMs = 0;
         u.faults.From(Kind::Data).drop = Chance(0.005);
     }},
    // Units that fill their acknowledgements' fields their own way, with
    // chunks and acknowledgements lost: the write neither stalls nor skips.
    {"WriteAcksNextAndDoneLoss", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.ackFields = kivsim::AckFields::NextAndDone;
         u.faults.From(Kind::Data).drop = Chance(0.003);
         u.faults.To(Kind::Response).drop = Chance(0.002);
     }},
    {"WriteAcksFirstChunkLoss", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.ackFields = kivsim::AckFields::FirstChunk;
         u.faults.From(Kind::Data).drop = Chance(0.003);
         u.faults.To(Kind::Response).drop = Chance(0.002);
     }},
    {"WriteAcksZerosLoss", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.ackFields = kivsim::AckFields::Zeros;
         u.faults.From(Kind::Data).drop = Chance(0.003);
         u.faults.To(Kind::Response).drop = Chance(0.002);
     }},
    {"WriteReorderDelayAcks", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.faults.To(Kind::Response).reorder = Chance(0.02);
         u.faults.To(Kind::Response).delay = Chance(0.02);
     }},
    {"WriteSilence10s", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.faults.silenceMs = 10000;
         u.faults.To(Kind::Response).silence = At(kWriteMiddle);
     }},
    {"WriteReboot", Op::Write, 512, kWriteUnits,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.faults.rebootMs = 1000;
         u.faults.From(Kind::Data).reboot = At(kWriteMiddle);
     }},
    {"WriteStorm", Op::Write, 512, kWriteUnits, WriteStorm},
    {"WriteBytesChunkLoss0_2", Op::Write, 1, kWriteBytes1,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.unitSize1Bytes = kWriteBytes1 + 4096;
         u.faults.From(Kind::Data).drop = Chance(0.002);
     }},
};

// The full sizes at the levels that take long: run by hand with
// --gtest_also_run_disabled_tests --gtest_filter='DISABLED_Long*'.
const Case kLongCases[] = {
    {"ReadLoss5Full", Op::Read, 512, kReadUnits, DataLoss(0.05), kLongTimeoutMs},
    {"ReadLoss20Full", Op::Read, 512, kReadUnits, DataLoss(0.20), kLongTimeoutMs},
    {"WriteChunkLoss5Full", Op::Write, 512, kWriteUnits, ChunkLoss(0.05), kLongTimeoutMs},
};

// Cases for the recovery timer alone. A unit whose acknowledgements carry
// zeros, with acknowledgements late and chunks lost: a chunk sent again
// early is answered twice, and nothing in the answers tells the second from
// the next chunk's, so the timer must leave such a unit's chunks alone.
const Case kTimerCases[] = {
    {"WriteAcksZerosLateLoss", Op::Write, 512, kWriteUnits / 4,
     [](kivsim::UnitConfig &u, kivsim::SimConfig &) {
         u.ackFields = kivsim::AckFields::Zeros;
         u.writeBusyMs = 200;
         u.faults.From(Kind::Data).drop = Chance(0.01);
         u.faults.To(Kind::Response).delay = Chance(0.05);
     }},
};
// clang-format on

// gtest hands out copies of the table's entries: the place is found by name.
int CaseIndex(const char *name)
{
    int base = 0;
    for (size_t i = 0; i < std::size(kCases); ++i)
        if (std::string(kCases[i].name) == name)
            return static_cast<int>(i);
    base += static_cast<int>(std::size(kCases));
    for (size_t i = 0; i < std::size(kTimerCases); ++i)
        if (std::string(kTimerCases[i].name) == name)
            return base + static_cast<int>(i);
    base += static_cast<int>(std::size(kTimerCases));
    for (size_t i = 0; i < std::size(kLongCases); ++i)
        if (std::string(kLongCases[i].name) == name)
            return base + static_cast<int>(i);
    return -1;
}

class FaultCaseTest : public IntegrityTest, public ::testing::WithParamInterface<Case>
{
  protected:
    void RunCase(bool recoveryTimer);
};

void FaultCaseTest::RunCase(bool recoveryTimer)
{
    const Case &c = GetParam();
    if (kSizeDivisor > 1 && !c.small)
        GTEST_SKIP() << "too few datagrams for its faults at the sanitizer builds' size";
    if (recoveryTimer)
        UseRecoveryTimer();
    kivsim::UnitConfig unit = kivsim::DefaultUnit(0);
    unit.patternUnits = kReadUnits + 4096;
    kivsim::SimConfig sim;
    unit.faults.seed = 7;
    c.setup(unit, sim);
    sim.maxRunMs = c.timeoutMs + 10000;
    ASSERT_NO_FATAL_FAILURE(StartUnit(unit, sim));
    Figures f;
    f.name = c.name;
    f.order = CaseIndex(c.name);
    if (c.op == Op::Read)
        ReadAndCheck(1000, c.count, c.unitSize, c.timeoutMs, &f);
    else
        WriteAndCheck(2000, c.count, c.unitSize, c.timeoutMs, &f);
}

TEST_P(FaultCaseTest, NothingDiffers)
{
    RunCase(false);
}

// The same faults with the recovery timer on: the table's timer columns.
// Write cases with duplicated acknowledgements show that the chunks the
// timer sends again never make the write skip one.
TEST_P(FaultCaseTest, NothingDiffersWithTheRecoveryTimer)
{
    RunCase(true);
}

INSTANTIATE_TEST_SUITE_P(Integrity, FaultCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

class TimerCaseTest : public FaultCaseTest
{
};

TEST_P(TimerCaseTest, NothingDiffersWithTheRecoveryTimer)
{
    RunCase(true);
}

INSTANTIATE_TEST_SUITE_P(Integrity, TimerCaseTest, ::testing::ValuesIn(kTimerCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(DISABLED_Long, FaultCaseTest, ::testing::ValuesIn(kLongCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
