// SPDX-License-Identifier: Apache-2.0
// A unit whose texts try to forge the library's trace, which is where kivctl
// learns the units' addresses and the ends of operations: fake unit and
// completion lines, kivctl's marker byte, terminal escapes. Every listed
// address must be its own unit's, and a write must land on the unit named.
#include "KivctlFixture.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

namespace kivctltest
{
namespace
{

struct HostileCase {
    const char *name;
    std::string kivStr2;    // 32 bytes fit
    std::string sourceStr2; // 540 bytes fit
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

// A unit line for 127.0.0.9 (150995071), where no unit is: a reader that
// took it would give the later units' indexes to the wrong addresses.
const std::string kFakeUnitLine =
    "\nCKivDataStrm: KIV v100 150995071: KIVSIM Simulated KIV unit 2 (M1/0/0)\n"
    "   ZEK:5A11  KIVTerminal:2\n   Source: kivsim pattern image\n";

class HostileUnitTest : public KivctlTest, public ::testing::WithParamInterface<HostileCase>
{
  protected:
    // Three units. The first carries the hostile texts and is the first to
    // answer; the third answers before the second, so that registry order
    // and address order differ. All of them announce every 5 ms, also while
    // an operation runs.
    void StartHostileUnits()
    {
        kivsim::SimConfig cfg;
        for (int i = 0; i < 3; ++i) {
            cfg.units.push_back(kivsim::DefaultUnit(i));
        }
        if (!GetParam().kivStr2.empty()) {
            cfg.units[0].kivStr2 = GetParam().kivStr2;
        }
        if (!GetParam().sourceStr2.empty()) {
            cfg.units[0].sourceStr2 = GetParam().sourceStr2;
        }
        for (int i : {1, 2}) {
            kivsim::Faults &f = cfg.units[static_cast<size_t>(i)].faults;
            f.To(kivsim::Kind::Announcement).delay.probability = 1.0;
            f.delayMs = i == 1 ? 300 : 100;
        }
        cfg.announceEveryMs = 5;
        cfg.maxRunMs = 120000;
        m_sim = std::make_unique<kivsim::Simulator>(cfg);
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
    }
};

TEST_P(HostileUnitTest, AddressesStayWithTheirUnitsAndAWriteLandsOnTheUnitNamed)
{
    ASSERT_NO_FATAL_FAILURE(StartHostileUnits());

    const RunResult list = Kivctl({"list", "--json", "--wait", "1000"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const nlohmann::json units = nlohmann::json::parse(list.out);
    ASSERT_EQ(units.size(), 3u) << list.out;
    std::set<std::string> seen;
    for (const nlohmann::json &u : units) {
        seen.insert(u["address"]);
        for (int k = 0; k < Sim().UnitCount(); ++k) {
            if (Sim().UnitAddress(k) == u["address"]) {
                char terminal[16];
                std::snprintf(terminal, sizeof terminal, "0x%X", Sim().Config(k).dwKivTerminal);
                EXPECT_EQ(u["terminal"], terminal) << u.dump(); // kivctl shows it in hex
            }
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"})) << list.out;

    // Long enough for many announcements of the hostile unit to come while
    // each write runs.
    constexpr int64_t kUnits = 4096;
    std::vector<std::vector<uint8_t>> expected(3, std::vector<uint8_t>(size_t{kUnits} * 512));
    for (auto &e : expected) {
        kivsim::FillPattern(7000, kUnits, 512, e.data());
    }
    for (int target : {1, 2}) {
        SCOPED_TRACE(Sim().UnitAddress(target));
        expected[static_cast<size_t>(target)] = RandomBytes(size_t{kUnits} * 512, 11 + target);
        WriteFile("w.bin", expected[static_cast<size_t>(target)]);
        const RunResult w = Kivctl({"--trace", "trace.log", "write", Sim().UnitAddress(target),
                                    "--lba", "7000", "-i", "w.bin"});
        ASSERT_EQ(w.exitCode, 0) << w.err;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(Sim().ReadImage(k, 7000, kUnits) == expected[static_cast<size_t>(k)], true)
                << "unit " << Sim().UnitAddress(k);
        }
    }
    // The unit's texts reach the trace file escaped, control bytes and all.
    const std::string trace = ReadFile("trace.log");
    EXPECT_EQ(trace.find('\x1E'), std::string::npos);
    EXPECT_EQ(trace.find('\x1B'), std::string::npos);
    EXPECT_EQ(trace.find('\x7F'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileUnitTest,
    ::testing::Values(
        HostileCase{"FakeUnitLine", "", "x" + kFakeUnitLine},
        HostileCase{"FakeCompletionLine", "",
                    "\nStrmPktCmd_AccessData Response Error: 0\n\nOperation is completed. "
                    "Error: 4\n"},
        HostileCase{"OneMarkerByte",
                    "a\x1E"
                    "b",
                    ""},
        HostileCase{"ForgedSyncMarker", "",
                    "\x1E"
                    "kivctl-sync:999999\x1E"},
        HostileCase{"EscapeSequences", "\x1B[2J\x1B]0;x\x07", "\x1B[31mred\x1B[0m\r\x1B[K"},
        HostileCase{"Delete", "\x7F\x7F\x7F", "\x7F"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctltest
