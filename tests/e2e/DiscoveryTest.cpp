// SPDX-License-Identifier: Apache-2.0
// End to end: the shared library, through its public header only, finds
// three simulated units by broadcast, lists them and selects one, in a
// private network namespace with the library bound to 127.0.0.1.
#include "KivAPI.h"
#include "Sim.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

namespace
{

bool WaitFor(const std::function<bool()> &cond, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The simulated unit whose announcement this record is.
int SimUnitOf(const kivsim::Simulator &sim, const KivInfo &info)
{
    for (int u = 0; u < sim.UnitCount(); ++u) {
        if (sim.Config(u).dwKivTerminal == info.dwKivTerminal &&
            sim.Config(u).kivStr2 == std::string(info.szKivStr2)) {
            return u;
        }
    }
    return -1;
}

TEST(DiscoveryE2E, FindsThreeUnitsAndSelectsOne)
{
    ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
    kivtest::LoopbackRegistry setting; // the library binds to 127.0.0.1
    kivsim::SimConfig config;
    for (int i = 0; i < 3; ++i) {
        config.units.push_back(kivsim::DefaultUnit(i));
    }
    config.maxRunMs = 60000;
    kivsim::Simulator sim(config);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;

    ASSERT_EQ(Open(), KIV_OPEN_OK);
    ASSERT_TRUE(WaitFor([] { return GetNumberOfKIVs() == 3; }, 5000)) << GetNumberOfKIVs();

    std::set<int> found;
    for (uint32_t i = 0; i < 3; ++i) {
        KivInfo info{};
        ASSERT_EQ(GetKivInfo(i, &info), 1);
        found.insert(SimUnitOf(sim, info));
    }
    EXPECT_EQ(found, (std::set<int>{0, 1, 2}));

    // A second broadcast lists nobody twice.
    EXPECT_EQ(RefreshAvailableKIVs(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(GetNumberOfKIVs(), 3);
    EXPECT_EQ(ConnectToKIV(3), 0);

    // Select index 1; the next request goes to that unit and to no other.
    KivInfo chosen{};
    ASSERT_EQ(GetKivInfo(1, &chosen), 1);
    const int unit = SimUnitOf(sim, chosen);
    ASSERT_GE(unit, 0);
    ASSERT_EQ(ConnectToKIV(1), 1);
    for (int u = 0; u < 3; ++u) {
        sim.ClearRequests(u);
    }
    ASSERT_EQ(AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 0, nullptr), 0);
    EXPECT_TRUE(sim.WaitForRequests(unit, 1, 5000));
    for (int u = 0; u < 3; ++u) {
        bool gotStrmDrv = false;
        for (const kivsim::RequestRecord &r : sim.Requests(u)) {
            gotStrmDrv = gotStrmDrv || r.type == 6;
        }
        EXPECT_EQ(gotStrmDrv, u == unit) << "unit " << u;
    }
    EXPECT_TRUE(WaitFor([] { return GetStatus() != KIV_STATUS_IN_PROGRESS; }, 5000));
    EXPECT_EQ(GetStatus(), 0);
    EXPECT_NE(GetMapSumElArray(), nullptr);

    Close();
    sim.Stop();
}

} // namespace
