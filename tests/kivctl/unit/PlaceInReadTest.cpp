// SPDX-License-Identifier: Apache-2.0
// Where a block of the library's queue lies in kivctl's read, also where a
// unit's addresses run past the top of the 64-bit space and wrap round to
// negative ones (the sanitizer build fails on any overflow).
#include "Imager.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>

namespace kivctl
{
namespace
{

TEST(PlaceInRead, CoversOnlyTheReadAndNeverOverflows)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char *name;
        int64_t blockLba, blockUnits, readLba, readCount;
        bool covers;
        int64_t rel, from, to;
    };
    const Case cases[] = {
        {"inside", 110, 20, 100, 50, true, 10, 10, 30},
        {"over the start", 90, 20, 100, 50, true, -10, 0, 10},
        {"over the end", 140, 20, 100, 50, true, 40, 40, 50},
        {"just before", 80, 20, 100, 50, false, 0, 0, 0},
        {"just after", 150, 5, 100, 50, false, 0, 0, 0},
        {"no units", 110, 0, 100, 50, false, 0, 0, 0},
        // The read seen to overflow: its next block starts at the wrapped address.
        {"wrapped past the top", kMin, 3, kMax - 127, 127, false, 0, 0, 0},
        {"from the top down to below zero", kMin + 5, 128, 0, 10, false, 0, 0, 0},
        {"a block whose end is past the top", kMax - 1, 128, kMax - 10, 10, true, 9, 9, 10},
        {"a read at zero, a block at the top", kMax, 1, 0, kMax, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t rel = 0, from = 0, to = 0;
        ASSERT_EQ(PlaceInRead(c.blockLba, c.blockUnits, c.readLba, c.readCount, &rel, &from, &to),
                  c.covers);
        if (c.covers) {
            EXPECT_EQ(rel, c.rel);
            EXPECT_EQ(from, c.from);
            EXPECT_EQ(to, c.to);
        }
    }
}

} // namespace
} // namespace kivctl
