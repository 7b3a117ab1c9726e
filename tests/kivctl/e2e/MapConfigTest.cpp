// SPDX-License-Identifier: Apache-2.0
// kivctl map and kivctl config.
#include "KivSettings.h"
#include "KivctlFixture.h"

#include <nlohmann/json.hpp>

namespace kivctltest
{
namespace
{

// Reads one unit's summary map twice, by address as JSON and by index as a table, so both ways of
// naming a unit and both output forms are covered by the same three entries.
TEST_F(KivctlTest, SummaryMapAsJsonAndAsTable)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    // The three entries fix the formats: types come out as two-digit hex, so 1 becomes "0x01",
    // while values stay signed decimals, so -5 must not turn into a large unsigned number.
    u.summary = {{1, 100}, {2, 50}, {0x7F, -5}};
    StartUnits({u});
    const RunResult json = Kivctl({"map", "127.0.0.2", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json m = nlohmann::json::parse(json.out);
    EXPECT_EQ(m["result"], 0);
    EXPECT_EQ(
        m["entries"],
        nlohmann::json::parse(
            R"([{"type":"0x01","value":100},{"type":"0x02","value":50},{"type":"0x7F","value":-5}])"));
    const RunResult table = Kivctl({"map", "0"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("0x7F  -5"), std::string::npos) << table.out;
}

TEST_F(KivctlTest, SummaryMapWithAnErrorResultIsShownAndReported)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    // Only the result code is changed; the two entries expected below are those DefaultUnit
    // supplies.
    u.summaryResult = 5;
    StartUnits({u});
    const RunResult r = Kivctl({"map", "0", "--json"});
    EXPECT_EQ(r.exitCode, 1);
    // Standard output must still parse as JSON with its entries although the command exits with 1;
    // the error text goes to standard error.
    EXPECT_EQ(nlohmann::json::parse(r.out)["entries"].size(), 2u);
    EXPECT_NE(r.err.find("unit reported error code 5 with its summary map"), std::string::npos)
        << r.err;
}

TEST_F(KivctlTest, ConfigSetsShowsAndClearsTheAdapterAddress)
{
    // Not this machine's address: stored only when the user insists.
    const RunResult refused = Kivctl({"config", "adapter", "192.168.7.1"});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("192.168.7.1 is not an address of this machine (its addresses: "
                               "127.0.0.1), so the library's open would fail with 10049; add "
                               "--force to store it anyway; nothing was changed"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(m_registry.AdapterRaw(), std::string("127.0.0.1\0", 10));
    ASSERT_EQ(Kivctl({"config", "adapter", "192.168.7.1", "--force"}).exitCode, 0);
    EXPECT_EQ(m_registry.AdapterRaw(), std::string("192.168.7.1\0", 12));
    const RunResult shown = Kivctl({"config", "show", "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const nlohmann::json j = nlohmann::json::parse(shown.out);
    EXPECT_EQ(j["adapter"], "192.168.7.1");
    EXPECT_EQ(j["location"], m_registry.ValuePath());

    ASSERT_EQ(Kivctl({"config", "adapter", "--clear"}).exitCode, 0);
    EXPECT_EQ(m_registry.AdapterRaw(), std::string(1, '\0')); // the library's empty string
    EXPECT_NE(Kivctl({"config", "show"}).out.find("not set"), std::string::npos);
}

TEST_F(KivctlTest, ConfigShowFlagsAStoredValueTheLibraryCannotUse)
{
    // Written through the fixture because the value must already be stored when kivctl starts; 999
    // is beyond the 255 an IPv4 octet can hold.
    m_registry.SetAdapter("192.168.1.999");
    const RunResult r = Kivctl({"config", "show"});
    // Showing an unusable value is a report, not a failure, so the exit code stays 0.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("not usable"), std::string::npos) << r.out;
}

// A registry root named by the environment is not made on a guess (a typo
// would leave the library reading another tree); the message names it.
TEST_F(KivctlTest, ConfigNamesAMissingRegistryRoot)
{
    const std::string missing = Path("no-such-root");
    // The fixture's root is kept so that it can be put back once both commands have run, before
    // any result is checked.
    const std::string root = m_registry.Root();
    setenv(kivsettings::kRegistryRootVariable, missing.c_str(), 1);
    const RunResult set = Kivctl({"config", "adapter", "127.0.0.1"});
    const RunResult shown = Kivctl({"config", "show"});
    setenv(kivsettings::kRegistryRootVariable, root.c_str(), 1);
    // Setting a value fails with 4 under a missing root, while show below still succeeds and adds
    // a note.
    EXPECT_EQ(set.exitCode, 4) << set.err;
    EXPECT_NE(set.err.find("the registry root " + missing +
                           " named by KIVAPI_REGISTRY_ROOT does not exist: create it (mkdir -p " +
                           missing + ") or unset KIVAPI_REGISTRY_ROOT; nothing was changed"),
              std::string::npos)
        << set.err;
    EXPECT_FALSE(Exists("no-such-root"));
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("note: the registry root " + missing + " named by"), std::string::npos)
        << shown.out;
}

TEST_F(KivctlTest, DemoRunsToCompletion)
{
    const std::string before = m_registry.AdapterRaw();
    const RunResult r = Kivctl({"demo"}, 120000);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // One text for each stage of the demo, so a failure names the stage whose output is absent.
    for (const char *step : {"== kivctl list", "127.0.0.2", "the image matches the unit's pattern",
                             "verified:", "summary map of", "demo finished in"}) {
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
    }
    EXPECT_EQ(m_registry.AdapterRaw(), before); // the demo used a registry of its own
}

// A second kivsim on a unit's address fails at once, instead of sharing
// that unit's requests: kivctl then lists one unit there, and the unit that
// answers its map is the first simulator's.
TEST_F(KivctlTest, ASecondKivsimOnAUnitsAddressFails)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    // The first simulator reports 7 for type 1 and the second is given 9, so the value in the map
    // tells which of them answered.
    u.summary = {{1, 7}};
    StartUnits({u});
    Child second({KIVSIM_PATH, "--addr", "127.0.0.2", "--summary", "1:9", "--duration", "10"},
                 m_dir);
    // The second process has to be gone before list and map run; exit code 1 with the bind message
    // shows that it failed at the address rather than ran its duration out.
    const RunResult sim = second.Wait(15000);
    EXPECT_EQ(sim.exitCode, 1) << sim.out << sim.err;
    EXPECT_NE(sim.err.find("bind 127.0.0.2:52293: Address already in use"), std::string::npos)
        << sim.err;
    const RunResult list = Kivctl({"list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(nlohmann::json::parse(list.out).size(), 1u) << list.out;
    const RunResult map = Kivctl({"map", "127.0.0.2", "--json"});
    ASSERT_EQ(map.exitCode, 0) << map.err;
    EXPECT_EQ(nlohmann::json::parse(map.out)["entries"],
              nlohmann::json::parse(R"([{"type":"0x01","value":7}])"));
}

// With another simulator on the demo's address, the demo must not image
// that unit and call it its own.
TEST_F(KivctlTest, DemoRefusesAUnitAddressThatAnotherSimulatorHolds)
{
    StartUnits({kivsim::DefaultUnit(0)});
    // The collision depends on this address: if the default unit moved elsewhere, the demo could
    // start normally and the checks below would fail for an unrelated reason.
    ASSERT_EQ(Sim().Config(0).address, "127.0.0.2");
    const RunResult r = Kivctl({"demo"}, 120000);
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot start the simulated unit: bind 127.0.0.2:52293"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("the image matches"), std::string::npos) << r.out;
    // A count of zero shows that the demo gave up before any discovery or read request reached the
    // other unit, which the missing success text alone would not prove.
    EXPECT_EQ(Sim().Stats(0).received, 0u) << "the demo sent nothing to the other unit";
}

} // namespace
} // namespace kivctltest
