// SPDX-License-Identifier: Apache-2.0
#include "suite/WineTest.h"

#include <cstdio>

namespace winetest
{

void DrainBlocks(Drained *d, uint32_t unitSize)
{
    while (const KivDataBlock *b = GetFirstBlock()) {
        if (d->firstLba < 0) {
            d->firstLba = b->qStartLba;
        }
        if (d->nextLba >= 0 && b->qStartLba != d->nextLba) {
            d->contiguous = false;
        }
        if (b->dwUnitSize != unitSize) {
            d->unitSizeOk = false;
        }
        d->bytes.insert(d->bytes.end(), b->abData, b->abData + b->qUnitCount * b->dwUnitSize);
        d->nextLba = b->qStartLba + b->qUnitCount;
        d->blocks++;
        // Comes last, because b is not to be used once its block has been removed.
        RemoveFirstBlock();
    }
}

void WineTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(RequireLoopbackOnly());
    const AdapterValue v = ReadAdapterValue();
    ASSERT_TRUE(v.exists && v.data == std::string("127.0.0.1", 10))
        << "the adapter address in Wine's registry must be 127.0.0.1 (run-wine-tests.sh sets it)";
    m_trace = std::make_unique<TraceCapture>();
    RemoveAllBlocks();
}

void WineTest::TearDown()
{
    if (GetStatus() == KIV_STATUS_IN_PROGRESS) {
        CancelCurrentOperation();
    }
    Close();
    RemoveAllBlocks();
    // Read after Close so that its lines are included. m_trace is null when SetUp stopped early,
    // since gtest runs TearDown even then.
    const std::string text = m_trace ? m_trace->Text() : "";
    m_trace.reset();
    if (HasFailure()) {
        std::fprintf(stderr, "---- library trace ----\n%s\n----\n", text.c_str());
    }
    WriteAdapterValue("127.0.0.1");
}

int WineTest::IndexOf(uint32_t zek)
{
    const int64_t end = NowMs() + 5000;
    do {
        const int32_t n = GetNumberOfKIVs();
        for (int32_t i = 0; i < n; ++i) {
            KivInfo info{};
            if (GetKivInfo(static_cast<uint32_t>(i), &info) == 1 && info.dwZek == zek) {
                return i;
            }
        }
        SleepMs(10);
    } while (NowMs() < end);
    return -1;
}

void WineTest::OpenAndSelect(uint32_t zek)
{
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const int index = IndexOf(zek);
    ASSERT_GE(index, 0) << "no unit with ZEK " << std::hex << zek;
    ASSERT_EQ(ConnectToKIV(static_cast<uint32_t>(index)), 1);
}

int32_t WineTest::RunToEnd(Drained *d, int timeoutMs, uint32_t unitSize)
{
    const int64_t end = NowMs() + timeoutMs;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    while (status == KIV_STATUS_IN_PROGRESS && NowMs() < end) {
        status = WaitForStatusChange(20);
        if (d != nullptr) {
            DrainBlocks(d, unitSize);
        }
    }
    if (d != nullptr) {
        // Picks up blocks queued after the loop's last drain, or all of them when timeoutMs left
        // no time for a single pass.
        DrainBlocks(d, unitSize);
    }
    return status;
}

} // namespace winetest
