// SPDX-License-Identifier: Apache-2.0
// The command line as a user mistypes it: an unknown word is named with the
// nearest known one, "-" is refused where it cannot mean standard output,
// a directory as write input fails before anything is announced, and the
// help of commands that talk to no unit has examples of its own.
#include "KivctlFixture.h"

namespace kivctltest
{
namespace
{

struct WordCase {
    std::vector<std::string> args;
    const char *message; // the whole line kivctl writes to standard error
};

TEST_F(KivctlTest, UnknownWordsAreNamedWithTheNearestOne)
{
    const WordCase cases[] = {
        {{"read", "0", "--lab", "0", "--count", "8", "-o", "img"},
         "kivctl: unknown option --lab for read; did you mean --lba?\n"},
        {{"raed", "0"}, "kivctl: unknown command raed; did you mean read?\n"},
        {{"config", "adaptr", "1.2.3.4"},
         "kivctl: unknown command adaptr of config; did you mean adapter?\n"},
        {{"--trase", "t.txt", "list"}, "kivctl: unknown option --trase; did you mean --trace?\n"},
        {{"write", "0", "--lba", "0", "-i", "w.bin", "--verfy"},
         "kivctl: unknown option --verfy for write; did you mean --verify?\n"},
        {{"list", "--everything"}, "kivctl: unknown option --everything for list\n"},
        {{"frobnicate"}, "kivctl: unknown command frobnicate\n"},
        {{"--trace", "-", "list"},
         "kivctl: --trace - is not supported: standard output carries kivctl's own lines; name "
         "a file for the trace\n"},
        {{"write", "0", "--lba", "0", "-i", "."},
         "kivctl: -i . is a directory; name the file to write\n"},
    };
    for (const WordCase &c : cases) {
        const RunResult r = Kivctl(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

// Options that take values are passed over with their values, wherever
// kivctl's own options stand.
TEST_F(KivctlTest, KnownWordsPassTheCheck)
{
    StartUnits({kivsim::DefaultUnit(0)});
    const RunResult r = Kivctl({"read", "127.0.0.2", "--lba=0", "--count", "8", "-o", "img",
                                "--wait", "1500", "--progress", "none", "--trace", "t.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Inside the test's user namespace the receive buffer cannot be raised
    // by anyone in it: the warning says who can.
    if (r.err.find("warning: sockets get a receive buffer") != std::string::npos) {
        EXPECT_EQ(r.err.find("run as root"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the machine's root must raise it outside this user namespace"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(KivctlTest, ReportWritesThePageToStandardOutputForADash)
{
    StartUnits({kivsim::DefaultUnit(0)});
    ASSERT_EQ(Kivctl({"read", "127.0.0.2", "--lba", "0", "--count", "8", "-o", "img"}).exitCode, 0);
    const RunResult r = Kivctl({"report", "img.map", "-o", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("<!DOCTYPE html>", 0), 0u) << r.out.substr(0, 200);
    EXPECT_FALSE(Exists("-"));
}

TEST_F(KivctlTest, HelpOfConfigAndReportHasItsOwnExamples)
{
    const struct {
        std::vector<std::string> args;
        const char *example;
    } cases[] = {
        {{"config", "--help"}, "kivctl config adapter 192.168.1.10"},
        {{"config", "show", "--help"}, "kivctl config show"},
        {{"report", "--help"}, "kivctl report unit.img.map -o unit.html"},
    };
    for (const auto &c : cases) {
        const RunResult r = Kivctl(c.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find(c.example), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("kivctl read 192.168.1.20"), std::string::npos) << r.out;
    }
}

} // namespace
} // namespace kivctltest
