// SPDX-License-Identifier: Apache-2.0
// Codes in words: the network stack's Winsock numbers, the library's own
// results, and which field makes a map belong to another unit.
#include "Explain.h"

#include "UnitMatch.h"

#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

// Checks how numbers and mismatches are put into words. Failure lines and send results go through
// the text functions directly. For unit matching, Unit builds a view, its digest and fields are
// copied into a map header, and CompareUnit then sets that header against views that differ in one
// value. CompareGeometry does the same for the range the header describes.
struct LineCase {
    const char *line;
    const char *explained;
};

TEST(Explain, FailureLinesGetTheirCodeInWordsWithTheNumberAfter)
{
    const LineCase cases[] = {
        {"bind() failed with error 10049",
         "bind() failed: the adapter address is not an address of this machine (10049)"},
        {"bind() failed with error 10048",
         "bind() failed: the address is already in use: every local port from 52295 to 52395 is "
         "taken (10048)"},
        {"send() failed: error 10051",
         "send() failed: the network is unreachable: no route to the unit's network (10051)"},
        {"socket() failed with error 10024", "socket() failed: too many open files (10024)"},
        // Not a code of the network stack: left as the library said it.
        {"setsockopt() failed with error 99999", "setsockopt() failed: error 99999"},
        {"CKivDataStrm failed to open", "CKivDataStrm failed to open"},
    };
    for (const LineCase &c : cases) {
        EXPECT_EQ(ExplainFailureLine(c.line), c.explained);
    }
    EXPECT_EQ(SendResultText(12),
              "the write could not be cut into chunks: its unit size must be 512 or 1 (12)");
    EXPECT_EQ(SendResultText(10065), "the unit's address is unreachable (10065)");
}

// The record starts zeroed and only the ZEK and version are set, so two views built here differ in
// nothing but the address and ZEK passed in.
UnitView Unit(const std::string &address, uint32_t zek)
{
    KivInfo info{};
    info.dwZek = zek;
    info.wKivVersion = 0x100;
    return ViewOf(0, address, info);
}

TEST(UnitMatch, NamesTheFieldsThatDifferAndOffersForceOnlyForAMove)
{
    const UnitView made = Unit("127.0.0.2", 0x5A10);
    MapHeader map;
    map.recordSha256 = made.recordSha256;
    map.unitFields = UnitFields(made);
    EXPECT_EQ(CompareUnit(map, made).what, "");

    const UnitMismatch moved = CompareUnit(map, Unit("127.0.0.9", 0x5A10));
    EXPECT_EQ(moved.what,
              "it was made on another unit: the address (127.0.0.2 in the map, 127.0.0.9 now) "
              "differs");
    EXPECT_TRUE(moved.addressOnly);

    const UnitMismatch other = CompareUnit(map, Unit("127.0.0.2", 0x5A11));
    EXPECT_EQ(other.what,
              "it was made on another unit: the ZEK (0x5A10 in the map, 0x5A11 now) differs");
    EXPECT_FALSE(other.addressOnly);

    // A map written before the fields were kept: only the record tells.
    MapHeader old = map;
    // With no fields kept, the comparison falls back on recordSha256, which is still that of the
    // first unit. The ZEK of 1 gives another digest, so the message can say that the record
    // differs but not which field.
    old.unitFields.clear();
    old.unitLine = "127.0.0.2 KIVSIM / x";
    EXPECT_EQ(CompareUnit(old, made).what, "");
    EXPECT_NE(CompareUnit(old, Unit("127.0.0.2", 1)).what.find("whose record differs"),
              std::string::npos);

    map.lba = 5;
    map.count = 8;
    map.unitSize = 512;
    EXPECT_EQ(CompareGeometry(map, 5, 8, 512, "--count"), "");
    // The count is 8 on both sides, so the text leaves it out and lists just the two values that
    // changed.
    EXPECT_EQ(CompareGeometry(map, 6, 8, 1, "--count"),
              "--lba (5 in the map, 6 now), --unit-size (512 in the map, 1 now)");
}

} // namespace
} // namespace kivctl
