// SPDX-License-Identifier: Apache-2.0
// The summary map through KivAPI.dll: the packed 9-byte entries with their
// terminator, read at their offsets as a host does, and their trace line.
#include "suite/WineTest.h"

#include <cstring>

namespace winetest
{
namespace
{

using SummaryMapTest = WineTest;

TEST_F(SummaryMapTest, EntriesArriveWithTheirTerminator)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekTrio));
    ASSERT_EQ(AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(RunToEnd(nullptr, 10000), 0);
    const MapSumEl *map = GetMapSumElArray();
    ASSERT_NE(map, nullptr);

    struct Entry {
        int64_t qValue;
        uint8_t bType;
    };
    const Entry want[] = {{100, 1}, {50, 2}, {int64_t{1} << 40, 9}, {0, 0}};
    const auto *raw = reinterpret_cast<const uint8_t *>(map);
    for (size_t i = 0; i < sizeof want / sizeof want[0]; ++i) {
        int64_t q = 0;
        std::memcpy(&q, raw + 9 * i, 8);
        EXPECT_EQ(q, want[i].qValue) << "entry " << i;
        EXPECT_EQ(raw[9 * i + 8], want[i].bType) << "entry " << i;
        EXPECT_EQ(map[i].qValue, want[i].qValue) << "entry " << i;
    }
    EXPECT_EQ(Trace().Count("\nStrmPktCmd_SummaryMap: 01/100; 02/50; 09/1099511627776; \n"), 1);
}

} // namespace
} // namespace winetest
