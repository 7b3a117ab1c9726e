// SPDX-License-Identifier: Apache-2.0
// The command line: specs parse into the config, bad specs are refused.
#include "Options.h"

#include <gtest/gtest.h>

namespace kivsim
{
namespace
{

// Feeds text to the option parsers and checks the resulting configuration. The single-spec parsers
// return a bool and write to an output argument, while ParseCommandLine combines such specs into a
// list of units and returns an int: -1 for an accepted line, 2 for the refused one tested here.
// Tables of bad specs pin down the limits of each format.
TEST(Options, BadRangeSpecs)
{
    struct Case {
        const char *text;
        bool ok;
        BadRange want;
    };
    // Omitted trailing fields take the defaults 0xE0 and 512, and numbers may be hexadecimal.
    // Among the refused specs, a count of 0 is empty, 70000 exceeds 16 bits, 300 exceeds 8 bits,
    // and 4096 is not an accepted unit size.
    const Case cases[] = {
        {"10:5:7", true, {10, 5, 7, 0xE0, 512}},
        {"0x10:1:0x1234:3", true, {16, 1, 0x1234, 3, 512}},
        {"100:20:9:1:1", true, {100, 20, 9, 1, 1}},
        {"10:5", false, {}},
        {"10:0:7", false, {}},
        {"-1:5:7", false, {}},
        {"10:5:70000", false, {}},
        {"10:5:7:300", false, {}},
        {"10:5:7:1:4096", false, {}},
        {"a:5:7", false, {}},
        {"1:2:3:4:512:6", false, {}},
    };
    for (const Case &c : cases) {
        BadRange b;
        ASSERT_EQ(ParseBadRange(c.text, &b), c.ok) << c.text;
        // The output is compared only after success; nothing is expected of it for a refused spec.
        if (c.ok) {
            EXPECT_EQ(b.firstLba, c.want.firstLba) << c.text;
            EXPECT_EQ(b.count, c.want.count) << c.text;
            EXPECT_EQ(b.code, c.want.code) << c.text;
            EXPECT_EQ(b.unitStatus, c.want.unitStatus) << c.text;
            EXPECT_EQ(b.unitSize, c.want.unitSize) << c.text;
        }
    }
}

TEST(Options, SummarySpecs)
{
    SummaryEntry e;
    ASSERT_TRUE(ParseSummary("2:-50", &e));
    EXPECT_EQ(e.bType, 2);
    EXPECT_EQ(e.qValue, -50);
    // 256 is the first type value that no longer fits in a byte.
    for (const char *bad : {"2", "256:1", "x:1", "1:2:3", ""}) {
        EXPECT_FALSE(ParseSummary(bad, &e)) << bad;
    }
}

TEST(Options, FaultSpecs)
{
    Faults f;
    // The member pointer chooses which rule the spec fills in. Calls on the same Faults add up, so
    // the rules set earlier remain.
    ASSERT_TRUE(ParseFault("data=0.05", &f, &KindFaults::drop));
    EXPECT_DOUBLE_EQ(f.To(Kind::Data).drop.probability, 0.05);
    ASSERT_TRUE(ParseFault("in:status@1,3", &f, &KindFaults::duplicate));
    EXPECT_EQ(f.From(Kind::Status).duplicate.at, (std::vector<int64_t>{1, 3}));
    // The "in:" prefix addresses datagrams from the host, so the rule for the opposite direction
    // must stay inactive.
    EXPECT_FALSE(f.To(Kind::Status).duplicate.Active());
    // One spec can carry both a probability and ordinals, and "all" applies them to every kind.
    ASSERT_TRUE(ParseFault("all=0.5@7", &f, &KindFaults::reboot));
    for (int k = 0; k < kKindCount; ++k) {
        EXPECT_DOUBLE_EQ(f.toHost[k].reboot.probability, 0.5);
        EXPECT_EQ(f.toHost[k].reboot.at, (std::vector<int64_t>{7}));
    }
    // Probabilities of 0, below 0 or above 1 are refused, and so is ordinal 0, because counting
    // starts at 1.
    for (const char *bad :
         {"data", "data=2", "data=-0.1", "disk=0.1", "data@0", "data@x", "in:data=", "data=0"}) {
        Faults g;
        EXPECT_FALSE(ParseFault(bad, &g, &KindFaults::drop)) << bad;
    }
}

TEST(Options, CommandLineBuildsTheUnits)
{
    const char *argv[] = {"kivsim",       "--units", "3",         "--zek",      "0x100",
                          "--bad-range",  "5:2:9",   "--summary", "7:70",       "--drop",
                          "data@2",       "--seed",  "9",         "--duration", "2",
                          "--ack-fields", "next",    "--serve",   "queue"};
    RunOptions opt;
    ASSERT_EQ(ParseCommandLine(static_cast<int>(std::size(argv)), argv, &opt), -1);
    ASSERT_EQ(opt.sim.units.size(), 3u);
    EXPECT_EQ(opt.sim.units[2].address, "127.0.0.4");
    EXPECT_EQ(opt.sim.units[2].dwZek, 0x102u);
    EXPECT_EQ(opt.sim.units[1].dwKivTerminal, 2u);
    ASSERT_EQ(opt.sim.units[0].badRanges.size(), 1u);
    EXPECT_EQ(opt.sim.units[0].badRanges[0].code, 9);
    ASSERT_EQ(opt.sim.units[0].summary.size(), 1u);
    EXPECT_EQ(opt.sim.units[0].summary[0].qValue, 70);
    EXPECT_EQ(opt.sim.units[0].faults.seed, 9u);
    EXPECT_EQ(opt.sim.units[0].faults.To(Kind::Data).drop.at, (std::vector<int64_t>{2}));
    EXPECT_EQ(opt.durationS, 2.0);
    EXPECT_EQ(opt.sim.units[1].ackFields, AckFields::NextAndDone);
    EXPECT_EQ(opt.sim.units[2].serve, Serve::Queue);

    const char *addrs[] = {"kivsim", "--addr", "127.0.0.9", "--addr", "127.0.0.7"};
    RunOptions two;
    ASSERT_EQ(ParseCommandLine(5, addrs, &two), -1);
    ASSERT_EQ(two.sim.units.size(), 2u);
    EXPECT_EQ(two.sim.units[1].address, "127.0.0.7");
    EXPECT_EQ(two.sim.units[1].serve, Serve::Restart);

    const char *bad[] = {"kivsim", "--bad-range", "1:2"};
    RunOptions refused;
    EXPECT_EQ(ParseCommandLine(3, bad, &refused), 2);
}

} // namespace
} // namespace kivsim
