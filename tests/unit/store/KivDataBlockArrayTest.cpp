// SPDX-License-Identifier: Apache-2.0
// The data block queue: where units land, when blocks become complete, what
// it refuses, how it survives a block that cannot be opened, and a host
// draining while the receive thread appends.
#include "store/KivDataBlockArray.h"

#include "protocol/Protocol.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <thread>
#include <vector>

// The replacements below pair malloc with free; GCC cannot see that and
// warns at every inlined delete in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation failure on demand: while set, every allocation of a block
// record fails, as it would when the address space runs out.
static std::atomic<bool> g_failBlockAllocs{false};

void *operator new(std::size_t n)
{
    if (g_failBlockAllocs && n >= sizeof(KivDataBlock))
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{

// Every byte of a unit is a function of its address, so any misplaced,
// lost or doubled unit shows.
uint8_t UnitByte(int64_t lba, int64_t i)
{
    return uint8_t(lba * 131 + i * 7 + 3);
}
uint8_t UnitStatus(int64_t lba)
{
    return uint8_t(lba % 200 + 1);
}

// A data datagram as the receive buffer holds it: record, units, zeros.
struct Datagram {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kiv::kRecvBufferSize, 0);

    Datagram(int64_t lba, int64_t count, uint16_t unitSize)
    {
        kiv::StrmDrvPkt rec{};
        rec.bCmd = kiv::StrmPktCmd_Data;
        rec.qLba = lba;
        rec.qCount = count;
        rec.wUnitSize = unitSize;
        rec.abUnitStatus[0] = UnitStatus(lba);
        rec.abUnitStatus[1] = count >= 2 ? UnitStatus(lba + 1) : 0xEE;
        int64_t bytes = 0;
        if (count > 0 && unitSize > 0 && count <= kiv::kMaxStrmData / unitSize)
            bytes = count * unitSize;
        std::vector<uint8_t> data(static_cast<size_t>(bytes));
        for (int64_t u = 0; u < bytes / std::max<int64_t>(unitSize, 1); ++u)
            for (int64_t i = 0; i < unitSize; ++i)
                data[size_t(u * unitSize + i)] = UnitByte(lba + u, i);
        kiv::BuildStrmDrvDatagram(buf.data(), rec, data.data(), int(bytes));
    }
    void SetStatus(uint8_t first, uint8_t second) { buf[30] = first, buf[31] = second; }
    // What the receive thread hands the queue: the record it decoded, and
    // the units behind it in the buffer.
    kiv::StrmDrvPkt Rec() const { return kiv::ReadStrmDrvPkt(buf.data(), int(buf.size())); }
    const uint8_t *Units() const { return buf.data() + kiv::kStrmDataOffset; }
};

bool Store(CKivDataBlockArray &q, const Datagram &d, bool last)
{
    return q.AppendData(d.Rec(), d.Units(), last);
}

bool Append(CKivDataBlockArray &q, int64_t lba, int64_t count, uint16_t unitSize, bool last = false)
{
    return Store(q, Datagram(lba, count, unitSize), last);
}

// Streams units lba .. lba + total - 1 in datagrams of `per` units.
void Stream(CKivDataBlockArray &q, int64_t lba, int64_t total, int64_t per, uint16_t unitSize,
            bool markLast)
{
    for (int64_t done = 0; done < total; done += per) {
        const int64_t n = std::min(per, total - done);
        ASSERT_TRUE(Append(q, lba + done, n, unitSize, markLast && done + n == total));
    }
}

// Checks a block's header and that unit i holds the data of its address.
void ExpectBlock(const KivDataBlock *b, int64_t start, int64_t count, uint32_t unitSize)
{
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->qStartLba, start);
    EXPECT_EQ(b->qUnitCount, count);
    EXPECT_EQ(b->dwUnitSize, unitSize);
    for (int64_t u = 0; u < count; ++u)
        for (int64_t i = 0; i < unitSize; i += std::max<int64_t>(1, unitSize / 4))
            ASSERT_EQ(b->abData[u * unitSize + i], UnitByte(start + u, i)) << "unit " << u;
}

// Takes the first complete block, checks it and removes it.
void PopBlock(CKivDataBlockArray &q, int64_t start, int64_t count, uint32_t unitSize)
{
    SCOPED_TRACE(start);
    ExpectBlock(q.GetFirstBlock(), start, count, unitSize);
    q.RemoveFirstBlock();
}

TEST(BlockQueue, NewQueueHasNoCompleteBlock)
{
    CKivDataBlockArray q;
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    EXPECT_EQ(q.GetFirstBlock(), nullptr);
    q.RemoveFirstBlock();
    q.CloseBlock();
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    EXPECT_EQ(q.GetFirstBlock(), nullptr);
    ASSERT_TRUE(Append(q, 5, 2, 512, true));
    PopBlock(q, 5, 2, 512);
}

struct ReadCase {
    uint16_t unitSize;
    int64_t per;   // units per datagram
    int64_t total; // units of the read
    std::vector<int64_t> blockCounts;
};

TEST(BlockQueue, InOrderReadFillsBlocksToCapacity)
{
    const ReadCase cases[] = {
        {512, 2, 300, {128, 128, 44}},  {1, 1024, 70000, {65536, 4464}},
        {520, 3, 300, {126, 126, 48}},  {1564, 1, 100, {41, 41, 18}},
        {3, 521, 30000, {21361, 8639}}, // 42 datagrams would not fit in 21845
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.unitSize);
        CKivDataBlockArray q;
        const int64_t first = 1000003;
        Stream(q, first, c.total, c.per, c.unitSize, true);
        ASSERT_EQ(q.GetNumberOfBlocks(), int32_t(c.blockCounts.size()));
        int64_t lba = first;
        for (int64_t count : c.blockCounts) {
            PopBlock(q, lba, count, c.unitSize);
            lba += count;
        }
        EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    }
}

TEST(BlockQueue, StatusBytesOfTheFirstTwoUnitsOfEachDatagram)
{
    CKivDataBlockArray q;
    Stream(q, 0, 10, 2, 512, false);
    Datagram two(10, 2, 512);
    two.SetStatus(5, 7);
    ASSERT_TRUE(Store(q, two, false));
    Datagram three(12, 3, 512);
    three.SetStatus(8, 9);
    ASSERT_TRUE(Store(q, three, false));
    Datagram one(15, 1, 512);
    one.SetStatus(4, 6); // a single unit: the second byte is not its status
    ASSERT_TRUE(Store(q, one, true));

    const KivDataBlock *b = q.GetFirstBlock();
    ExpectBlock(b, 0, 16, 512);
    uint8_t expected[KIV_BLOCK_STATUS_COUNT] = {};
    for (int i = 0; i < 10; ++i)
        expected[i] = UnitStatus(i);
    expected[10] = 5, expected[11] = 7, expected[12] = 8, expected[13] = 9, expected[15] = 4;
    for (int i = 0; i < KIV_BLOCK_STATUS_COUNT; ++i)
        EXPECT_EQ(b->abStatus[i], expected[i]) << "entry " << i;
}

TEST(BlockQueue, StatusStaysInsideItsArray)
{
    struct Case {
        uint16_t unitSize;
        int64_t per;
        int64_t total;
    };
    // 1-byte units keep no status; units of 2 to 511 bytes keep none past
    // entry 127, and the unit data behind the array stay intact.
    for (const Case c : {Case{1, 1000, 5000}, Case{300, 2, 200}, Case{2, 1, 400}}) {
        SCOPED_TRACE(c.unitSize);
        CKivDataBlockArray q;
        ASSERT_TRUE(Append(q, 0, 1, c.unitSize));
        Stream(q, 1, c.total - 1, c.per, c.unitSize, true);
        const KivDataBlock *b = q.GetFirstBlock();
        ExpectBlock(b, 0, c.total, c.unitSize);
        for (int i = 0; i < KIV_BLOCK_STATUS_COUNT; ++i)
            ASSERT_EQ(b->abStatus[i], c.unitSize == 1 ? 0 : UnitStatus(i)) << "entry " << i;
    }
}

TEST(BlockQueue, FullBlockIsCompleteOnlyOnceSomethingClosesIt)
{
    enum Closer { NextDatagram, LastFlag, CloseBlockCall };
    for (Closer closer : {NextDatagram, LastFlag, CloseBlockCall}) {
        SCOPED_TRACE(int(closer));
        CKivDataBlockArray q;
        Stream(q, 0, 126, 2, 512, false);
        ASSERT_TRUE(Append(q, 126, 2, 512, closer == LastFlag));
        if (closer != LastFlag) {
            EXPECT_EQ(q.GetNumberOfBlocks(), 0) << "a full block is still open";
            EXPECT_EQ(q.GetFirstBlock(), nullptr);
        }
        if (closer == NextDatagram) {
            ASSERT_TRUE(Append(q, 128, 2, 512));
        }
        if (closer == CloseBlockCall)
            q.CloseBlock();
        ASSERT_EQ(q.GetNumberOfBlocks(), 1);
        PopBlock(q, 0, 128, 512);
        if (closer == NextDatagram) {
            q.CloseBlock();
            PopBlock(q, 128, 2, 512);
        }
    }
}

TEST(BlockQueue, UnitsThatDoNotContinueTheBlockStartANewOne)
{
    struct Case {
        const char *name;
        int64_t lba;
        uint16_t unitSize;
    };
    const Case cases[] = {
        {"gap", 21, 512},
        {"going back", 10, 512},
        {"same address, other unit size", 20, 1},
        {"far away", int64_t(1) << 40, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CKivDataBlockArray q;
        Stream(q, 10, 10, 2, 512, false);
        ASSERT_TRUE(Append(q, c.lba, 2, c.unitSize));
        ASSERT_EQ(q.GetNumberOfBlocks(), 1);
        PopBlock(q, 10, 10, 512);
        q.CloseBlock();
        PopBlock(q, c.lba, 2, c.unitSize);
    }
}

TEST(BlockQueue, NewReadContinuesABlockLeftOpenByAnEarlierOne)
{
    CKivDataBlockArray q;
    Stream(q, 100, 10, 2, 512, false); // a cancelled read: no last datagram
    Stream(q, 110, 10, 2, 512, true);
    ASSERT_EQ(q.GetNumberOfBlocks(), 1);
    PopBlock(q, 100, 20, 512);
}

TEST(BlockQueue, ClosingAnEmptyBlockChangesNothing)
{
    CKivDataBlockArray q;
    Stream(q, 0, 4, 2, 512, true);
    q.CloseBlock();
    q.CloseBlock();
    EXPECT_EQ(q.GetNumberOfBlocks(), 1);
    q.RemoveFirstBlock();
    q.CloseBlock();
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    EXPECT_EQ(q.GetFirstBlock(), nullptr);
}

TEST(BlockQueue, AReadAtAddressMinusOneIsStoredAndClosed)
{
    // -1 also marks an empty block; units stored there must still count.
    CKivDataBlockArray q;
    ASSERT_TRUE(Append(q, -1, 2, 512));
    ASSERT_TRUE(Append(q, 1, 2, 512, true));
    ASSERT_EQ(q.GetNumberOfBlocks(), 1);
    PopBlock(q, -1, 4, 512);
}

TEST(BlockQueue, LargestDatagramsAreTaken)
{
    struct Case {
        int64_t count;
        uint16_t unitSize;
    };
    for (const Case c : {Case{1564, 1}, Case{782, 2}, Case{1, 1564}, Case{3, 521}}) {
        SCOPED_TRACE(c.unitSize);
        CKivDataBlockArray q;
        ASSERT_TRUE(Append(q, 7, c.count, c.unitSize, true));
        PopBlock(q, 7, c.count, c.unitSize);
    }
}

TEST(BlockQueue, RemoveAllBlocksInTheMiddleOfARead)
{
    CKivDataBlockArray q;
    Stream(q, 0, 266, 2, 512, false);
    ASSERT_EQ(q.GetNumberOfBlocks(), 2);
    q.RemoveAllBlocks();
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    EXPECT_EQ(q.GetFirstBlock(), nullptr);
    Stream(q, 266, 4, 2, 512, true);
    ASSERT_EQ(q.GetNumberOfBlocks(), 1);
    PopBlock(q, 266, 4, 512);
}

TEST(BlockQueue, RemoveFirstBlockKeepsTheOpenBlockAndItsUnits)
{
    CKivDataBlockArray q;
    Stream(q, 0, 140, 2, 512, false);
    ASSERT_EQ(q.GetNumberOfBlocks(), 1);
    q.RemoveFirstBlock();
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    EXPECT_EQ(q.GetFirstBlock(), nullptr);
    Stream(q, 140, 4, 2, 512, true);
    PopBlock(q, 128, 16, 512);
}

TEST(BlockQueue, HostReadsTheRecordInPlaceAndItNeverMoves)
{
    CKivDataBlockArray q;
    Datagram d(0x0102030405, 2, 512);
    d.SetStatus(0xA5, 0x5A);
    ASSERT_TRUE(Store(q, d, true));
    const KivDataBlock *b = q.GetFirstBlock();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(q.GetFirstBlock(), b) << "the same block until it is removed";

    // Read as a host that knows only the published layout would.
    const auto *raw = reinterpret_cast<const uint8_t *>(b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    EXPECT_EQ(kiv::LoadLe64(raw + 0), 0x0102030405u);
    EXPECT_EQ(kiv::LoadLe64(raw + 8), 2u);
    EXPECT_EQ(kiv::LoadLe32(raw + 16), 512u);
    EXPECT_EQ(raw[20], 0xA5);
    EXPECT_EQ(raw[21], 0x5A);
    EXPECT_EQ(raw[22], 0);
    EXPECT_EQ(raw[148], UnitByte(0x0102030405, 0));
    EXPECT_EQ(raw[148 + 512 + 511], UnitByte(0x0102030406, 511));

    // Blocks open and fill behind it; it stays where it is, unchanged.
    const std::vector<uint8_t> before(raw, raw + sizeof(KivDataBlock));
    Stream(q, 1000, 2000, 2, 512, true);
    Stream(q, 5000, 300, 2, 512, false);
    EXPECT_EQ(q.GetFirstBlock(), b);
    EXPECT_EQ(std::memcmp(b, before.data(), sizeof(KivDataBlock)), 0);
}

// Allocation failure: the datagram is dropped, nothing escapes, and the
// queue carries on once memory is back.
class BlockQueueNoMemory : public ::testing::Test
{
  protected:
    void TearDown() override { g_failBlockAllocs = false; }
};

TEST_F(BlockQueueNoMemory, DatagramNeedingANewBlockIsDropped)
{
    CKivDataBlockArray q;
    Stream(q, 0, 10, 2, 512, false);
    g_failBlockAllocs = true;
    EXPECT_TRUE(Append(q, 10, 2, 512)) << "continues the open block: no allocation";
    EXPECT_FALSE(Append(q, 50, 2, 512)) << "does not continue the block";
    // The block it would have closed is complete all the same.
    EXPECT_EQ(q.GetNumberOfBlocks(), 1);
    EXPECT_FALSE(Append(q, 14, 2, 512)) << "that block takes no more units";
    g_failBlockAllocs = false;
    ASSERT_TRUE(Append(q, 50, 2, 512, true));
    PopBlock(q, 0, 12, 512);
    PopBlock(q, 50, 2, 512);
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
}

// A read's last units are visible although no block can be opened behind
// them, and the next read does not add its units to that block.
TEST_F(BlockQueueNoMemory, LastUnitsAreCompleteWithoutANextBlock)
{
    CKivDataBlockArray q;
    g_failBlockAllocs = true;
    EXPECT_TRUE(Append(q, 0, 2, 512, true)) << "the block that was open takes them";
    EXPECT_EQ(q.GetNumberOfBlocks(), 1);
    q.CloseBlock();
    EXPECT_EQ(q.GetNumberOfBlocks(), 1);
    ExpectBlock(q.GetFirstBlock(), 0, 2, 512);
    g_failBlockAllocs = false;
    ASSERT_TRUE(Append(q, 2, 2, 512, true));
    PopBlock(q, 0, 2, 512);
    PopBlock(q, 2, 2, 512);
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
}

TEST_F(BlockQueueNoMemory, FullBlockIsCompleteWhenTheNextCannotBeOpened)
{
    CKivDataBlockArray q;
    Stream(q, 0, 128, 2, 512, false);
    EXPECT_EQ(q.GetNumberOfBlocks(), 0) << "full, but nothing closed it yet";
    g_failBlockAllocs = true;
    EXPECT_FALSE(Append(q, 128, 2, 512));
    EXPECT_EQ(q.GetNumberOfBlocks(), 1);
    g_failBlockAllocs = false;
    PopBlock(q, 0, 128, 512);
    ASSERT_TRUE(Append(q, 128, 2, 512, true));
    PopBlock(q, 128, 2, 512);
}

TEST_F(BlockQueueNoMemory, QueueWithoutAnOpenBlockOpensOneAtTheNextAppend)
{
    CKivDataBlockArray q;
    Stream(q, 0, 300, 2, 512, false);
    g_failBlockAllocs = true;
    q.RemoveAllBlocks();
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    EXPECT_EQ(q.GetFirstBlock(), nullptr);
    q.RemoveFirstBlock();
    q.CloseBlock();
    EXPECT_FALSE(Append(q, 300, 2, 512));
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    g_failBlockAllocs = false;
    ASSERT_TRUE(Append(q, 302, 2, 512, true));
    ASSERT_EQ(q.GetNumberOfBlocks(), 1);
    PopBlock(q, 302, 2, 512);
}

TEST_F(BlockQueueNoMemory, QueueBuiltWithoutMemoryWorksOnceMemoryIsBack)
{
    g_failBlockAllocs = true;
    CKivDataBlockArray q;
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
    EXPECT_FALSE(Append(q, 0, 2, 512));
    g_failBlockAllocs = false;
    ASSERT_TRUE(Append(q, 0, 2, 512, true));
    PopBlock(q, 0, 2, 512);
}

TEST(BlockQueue, AtMostTheRecordLimitIsOpened)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory cannot cover 65375 blocks";
#endif
    // Each record is 64 KiB of address space, but only its first page is
    // touched here: a few hundred MiB resident.
    CKivDataBlockArray q;
    for (int32_t i = 0; i < KIV_MAX_BLOCKS - 1; ++i)
        ASSERT_TRUE(Append(q, int64_t(i) * 10, 1, 512, true)) << i;
    ASSERT_TRUE(Append(q, 1, 1, 512)) << "the last record is the open block";
    EXPECT_EQ(q.GetNumberOfBlocks(), KIV_MAX_BLOCKS - 1);
    EXPECT_TRUE(Append(q, 2, 1, 512)) << "continues the open block";
    EXPECT_FALSE(Append(q, 100, 1, 512)) << "a new block would be one too many";
    EXPECT_EQ(q.GetNumberOfBlocks(), KIV_MAX_BLOCKS) << "the block it closed is complete";
    EXPECT_FALSE(Append(q, 3, 1, 512)) << "no record is open";
    q.RemoveFirstBlock();
    q.CloseBlock();
    EXPECT_EQ(q.GetNumberOfBlocks(), KIV_MAX_BLOCKS - 1);
    ExpectBlock(q.GetFirstBlock(), 10, 1, 512);
    ASSERT_TRUE(Append(q, 100, 1, 512, true)) << "the record drained made room";
    EXPECT_EQ(q.GetNumberOfBlocks(), KIV_MAX_BLOCKS);
    q.RemoveAllBlocks();
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
}

TEST(BlockQueue, HostDrainsWhileTheReceiveThreadAppends)
{
    // Alternating reads of 512-byte and 1-byte units, with a discontinuity
    // at every switch; every unit must reach the host exactly once, in order.
    constexpr int kReads = 40;
    constexpr int64_t kUnits512 = 3000, kUnits1 = 150000;
    CKivDataBlockArray q;
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        int64_t lba = 0;
        for (int r = 0; r < kReads; ++r) {
            const bool big = r % 2 == 0;
            Stream(q, lba, big ? kUnits512 : kUnits1, big ? 2 : 1024, big ? 512 : 1, true);
            lba += (big ? kUnits512 : kUnits1) + 17;
        }
        done = true;
    });

    int64_t expectLba = 0, got = 0;
    int read = 0, inRead = 0;
    bool ok = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ok && read < kReads && std::chrono::steady_clock::now() < deadline) {
        const KivDataBlock *b = q.GetFirstBlock();
        if (b == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const bool big = read % 2 == 0;
        const int64_t readUnits = big ? kUnits512 : kUnits1;
        const int64_t last = b->qUnitCount - 1;
        const uint32_t us = b->dwUnitSize;
        ok = b->qStartLba == expectLba && us == (big ? 512u : 1u) && b->qUnitCount >= 1 &&
             inRead + b->qUnitCount <= readUnits && b->abData[0] == UnitByte(expectLba, 0) &&
             b->abData[last * us + us - 1] == UnitByte(expectLba + last, us - 1);
        EXPECT_TRUE(ok) << "block at " << b->qStartLba << " of " << b->qUnitCount
                        << " units, expected " << expectLba;
        got += b->qUnitCount;
        inRead += int(b->qUnitCount);
        expectLba += b->qUnitCount;
        q.RemoveFirstBlock();
        if (inRead == readUnits) {
            ++read;
            inRead = 0;
            expectLba += 17;
        }
    }
    receiver.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(read, kReads);
    EXPECT_EQ(got, kReads / 2 * (kUnits512 + kUnits1));
    EXPECT_EQ(q.GetNumberOfBlocks(), 0);
}

} // namespace
