// SPDX-License-Identifier: Apache-2.0
// kivctl list: the units that answer, as a table and as JSON, with the
// library's trace kept out of standard output.
#include "KivSettings.h"
#include "KivctlFixture.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

namespace kivctltest
{
namespace
{

std::string Hex(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

TEST_F(KivctlTest, ListFindsThreeUnitsAndItsJsonParses)
{
    StartUnits({kivsim::DefaultUnit(0), kivsim::DefaultUnit(1), kivsim::DefaultUnit(2)});
    const RunResult r = Kivctl({"list", "--json", "--wait", "800"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json units = nlohmann::json::parse(r.out); // nothing but JSON on stdout
    ASSERT_EQ(units.size(), 3u);
    std::set<std::string> seen;
    for (size_t i = 0; i < units.size(); ++i) {
        const nlohmann::json &u = units[i];
        EXPECT_EQ(u["index"], i);
        seen.insert(u["address"]);
        // The address must belong to the record shown with it.
        for (int k = 0; k < Sim().UnitCount(); ++k) {
            if (Sim().UnitAddress(k) == u["address"]) {
                EXPECT_EQ(u["terminal"], Hex(Sim().Config(k).dwKivTerminal));
                EXPECT_EQ(u["zek"], Hex(Sim().Config(k).dwZek));
                EXPECT_EQ(u["kiv_str1"], Sim().Config(k).kivStr1);
                EXPECT_EQ(u["source_str2"], Sim().Config(k).sourceStr2);
                EXPECT_EQ(u["version"], Hex(Sim().Config(k).wKivVersion));
            }
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
}

TEST_F(KivctlTest, ListTableLeavesTheTraceToTheTraceFile)
{
    StartUnits({kivsim::DefaultUnit(0), kivsim::DefaultUnit(1), kivsim::DefaultUnit(2)});
    const RunResult r = Kivctl({"--trace", "trace.log", "list", "--wait", "800"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char *addr : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        EXPECT_NE(r.out.find(addr), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("CKivDataStrm"), std::string::npos) << r.out;
    const std::string trace = ReadFile("trace.log");
    EXPECT_EQ(trace.rfind("Opening... ", 0), 0u) << trace;
    EXPECT_NE(trace.find("\nCKivDataStrm: KIV v100 "), std::string::npos);
    EXPECT_NE(trace.find("Closing completed\n"), std::string::npos);
    EXPECT_EQ(trace.find("kivctl-sync"), std::string::npos); // kivctl's own markers stay out
}

// kivctl reads the units' addresses from the trace it captures, so a trace
// destination set in the user's environment must not take the trace away.
TEST_F(KivctlTest, ListFindsTheUnitsWhateverTheTraceSettingSays)
{
    StartUnits({kivsim::DefaultUnit(0), kivsim::DefaultUnit(1)});
    for (const std::string &setting : {std::string("off"), Path("elsewhere.log")}) {
        ::setenv(kivsettings::kTraceVariable, setting.c_str(), 1);
        const RunResult r = Kivctl({"list", "--json", "--wait", "800"});
        ::unsetenv(kivsettings::kTraceVariable);
        ASSERT_EQ(r.exitCode, 0) << setting << ": " << r.err;
        std::set<std::string> seen;
        for (const nlohmann::json &u : nlohmann::json::parse(r.out))
            seen.insert(u["address"]);
        EXPECT_EQ(seen, (std::set<std::string>{"127.0.0.2", "127.0.0.3"})) << setting;
    }
    EXPECT_FALSE(Exists("elsewhere.log"));
}

// A unit's texts are its own bytes: a terminal escape must not reach the
// terminal, 8-bit characters must not break the JSON, and a text that fills
// its field without a terminator must end at the field.
TEST_F(KivctlTest, ListShowsOddUnitTextsSafely)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.kivStr1 = "ABCDEFGHIJKLMNOPQRSTU"; // longer than the 17-byte field
    u.kivStr2 = "Zone\x1b[2J\xe9t\xe9";
    StartUnits({u});
    const RunResult table = Kivctl({"list", "--wait", "500"});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
    EXPECT_NE(table.out.find("Zone\\x1B[2J\xc3\xa9t\xc3\xa9"), std::string::npos) << table.out;
    const RunResult json = Kivctl({"list", "--json", "--wait", "500"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json units = nlohmann::json::parse(json.out);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0]["kiv_str1"], "ABCDEFGHIJKLMNOPQ");
    EXPECT_EQ(units[0]["kiv_str2"], "Zone\x1b[2J\xc3\xa9t\xc3\xa9");
}

} // namespace
} // namespace kivctltest
