// End to end: the shared library, through its public header only, finds
// three simulated units by broadcast, lists them and selects one, in a
// private network namespace with the library bound to 127.0.0.1.
#include "KivAPI.h"
#include "Sim.h"
#include "support/TestNet.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

namespace
{

namespace fs = std::filesystem;

// A registry tree of the test's own whose adapter address is 127.0.0.1.
class LoopbackSetting
{
  public:
    LoopbackSetting()
    {
        std::string tmpl = (fs::temp_directory_path() / "kive2e.XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) {
            m_root = tmpl;
            const fs::path key = m_root / "HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK";
            fs::create_directories(key);
            std::ofstream(key / "KivNetworkAdapterIpAddress", std::ios::binary)
                .write("127.0.0.1", 10); // the text and its NUL
            setenv("KIVAPI_REGISTRY_ROOT", m_root.c_str(), 1);
        }
    }
    ~LoopbackSetting()
    {
        unsetenv("KIVAPI_REGISTRY_ROOT");
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    bool Ready() const { return !m_root.empty(); }

  private:
    fs::path m_root;
};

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
    LoopbackSetting setting;
    ASSERT_TRUE(setting.Ready());
    kivsim::SimConfig config;
    for (int i = 0; i < 3; ++i) {
        config.units.push_back(kivsim::DefaultUnit(i));
    }
    config.maxRunMs = 60000;
    kivsim::Simulator sim(config);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;

    ASSERT_EQ(Open(), 1);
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
