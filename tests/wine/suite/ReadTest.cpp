// SPDX-License-Identifier: Apache-2.0
// Reads through KivAPI.dll from a unit that drops, duplicates and reorders
// its data datagrams and loses its first access result: every byte must
// arrive, in order, exactly as kivsim's pattern has it.
#include "suite/WineTest.h"
#include "support/Pattern.h"

namespace winetest
{
namespace
{

struct ReadCase {
    const char *name;
    uint16_t unitSize;
    int64_t lba;
    int64_t count;
    bool surelyLossy; // long enough that the unit's faults hit it for certain
};

// 16 MiB above 4 Gi units (the 64-bit LBA travels whole), and a run of the
// byte-addressed space.
const ReadCase kCases[] = {
    {"SixteenMiBAbove4GiUnits", 512, (int64_t{1} << 33) + 12345, 32768, true},
    {"ByteUnits", 1, 7, 300000, false},
};

std::vector<uint8_t> Expected(const ReadCase &c)
{
    if (c.unitSize == 512) {
        return Pattern512(c.lba, c.count);
    }
    std::vector<uint8_t> v(static_cast<size_t>(c.count));
    for (int64_t i = 0; i < c.count; ++i) {
        v[static_cast<size_t>(i)] =
            PatternByte((c.lba + i) / 512, static_cast<int>((c.lba + i) % 512));
    }
    return v;
}

int64_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return static_cast<int64_t>(i);
        }
    }
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

class ReadTest : public WineTest, public ::testing::WithParamInterface<ReadCase>
{
};

TEST_P(ReadTest, ArrivesByteExactDespiteLoss)
{
    const ReadCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekLossy));
    ASSERT_EQ(AccessData(1, 0, c.lba, c.count, 0, 0, c.unitSize, nullptr), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d, 120000, c.unitSize), 0);
    EXPECT_EQ(d.firstLba, c.lba);
    EXPECT_TRUE(d.contiguous);
    EXPECT_TRUE(d.unitSizeOk);
    EXPECT_EQ(FirstDifference(d.bytes, Expected(c)), -1);
    if (c.surelyLossy) {
        // The loss was real: data came out of order and the library asked again.
        EXPECT_GT(Trace().Count("(exp:"), 1);
        EXPECT_GT(Trace().Count("\nS="), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Wine, ReadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
} // namespace winetest
