// SPDX-License-Identifier: Apache-2.0
// Discovery of several units by broadcast from a socket bound to 127.0.0.1,
// and the unit registry as the host reads it.
#include "suite/WineTest.h"

#include <algorithm>
#include <cstring>

namespace winetest
{
namespace
{

using DiscoveryTest = WineTest;

std::vector<uint32_t> ListedZeks()
{
    std::vector<uint32_t> zeks;
    for (int32_t i = 0; i < GetNumberOfKIVs(); ++i) {
        KivInfo info{};
        if (GetKivInfo(static_cast<uint32_t>(i), &info) == 1) {
            zeks.push_back(info.dwZek);
        }
    }
    std::sort(zeks.begin(), zeks.end());
    return zeks;
}

TEST_F(DiscoveryTest, EveryUnitIsListedOnceWithItsRecord)
{
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const int64_t end = NowMs() + 5000;
    while (GetNumberOfKIVs() < kUnitCount && NowMs() < end) {
        SleepMs(10);
    }
    ASSERT_EQ(RefreshAvailableKIVs(), 0);
    // Every unit answers the second broadcast too; none is listed twice.
    ASSERT_TRUE(Traced("\nCKivDataStrm: KIV v", 2 * kUnitCount));
    const std::vector<uint32_t> want = {kZekTrio, kZekTrio + 1, kZekTrio + 2, kZekLossy,
                                        kZekMute, kZekSlow,     kZekFour};
    EXPECT_EQ(GetNumberOfKIVs(), kUnitCount);
    EXPECT_EQ(ListedZeks(), want);

    // The record exactly as the unit sent it: the second of the three units.
    KivInfo info{};
    const int index = IndexOf(kZekTrio + 1);
    ASSERT_EQ(GetKivInfo(static_cast<uint32_t>(index), &info), 1);
    EXPECT_STREQ(info.szKivStr1, "KIVSIM");
    EXPECT_STREQ(info.szKivStr2, "Simulated KIV unit");
    EXPECT_STREQ(info.szSourceStr1, "kivsim");
    EXPECT_EQ(info.wKivVersion, 0x100);
    EXPECT_EQ(info.dwKivTerminal, 0x11u);
    // Its line, with the address as one number (127.0.0.3, first byte lowest).
    EXPECT_GE(
        Trace().Count("\nCKivDataStrm: KIV v100 50331775: KIVSIM Simulated KIV unit (M1/0/0)\n"
                      "   ZEK:101  KIVTerminal:11\n   Source: kivsim pattern image\n"),
        1);
}

TEST_F(DiscoveryTest, IndexesBeyondTheRegistryChangeNothing)
{
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    ASSERT_GE(IndexOf(kZekSlow), 0);
    const uint32_t n = static_cast<uint32_t>(GetNumberOfKIVs());
    KivInfo info;
    std::memset(&info, 0xAB, sizeof info);
    const KivInfo untouched = info;
    EXPECT_EQ(GetKivInfo(n, &info), 0);
    EXPECT_EQ(GetKivInfo(0xFFFFFFFFu, &info), 0);
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    EXPECT_EQ(ConnectToKIV(n), 0);
}

} // namespace
} // namespace winetest
