// SPDX-License-Identifier: Apache-2.0
// Every error is one line on standard error, with its documented exit code
// and, where there is one, the remedy.
#include "KivctlFixture.h"

namespace kivctltest
{
namespace
{

// Runs one kivctl command per table row and checks its exit code, its message and the shape of the
// line on standard error. Each row says how many simulated units to start, which adapter setting
// to use and which arguments to pass. The test body writes the same small set of input files for
// every row, so a row needs no setup code of its own. The adapter setting has to be in place
// before its raw value is saved, because that value is compared again after kivctl has ended.
struct ErrorCase {
    const char *name;
    // With 0 no simulator is started and m_sim stays null, so a row like that must not lead to a
    // call of Sim().
    int units;           // simulated units to start
    const char *adapter; // the adapter setting, when not 127.0.0.1
    std::vector<std::string> args;
    int code;
    // A part of the line is enough, since it is searched for anywhere in standard error; a row can
    // stop before wording it does not want to pin down.
    const char *message;
    // When true, the "kivctl: " prefix and the last-line check are skipped, while the exit code
    // and the message are still compared.
    bool fromParser = false; // CLI11's own message, in its own words
};

// Names the case in test output.
void PrintTo(const ErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each row is a test of its own, with a new registry, directory and simulator from the fixture, so
// nothing one row leaves behind reaches the next.
class ErrorTest : public KivctlTest, public ::testing::WithParamInterface<ErrorCase>
{
};

TEST_P(ErrorTest, OneLineAndItsExitCode)
{
    const ErrorCase c = GetParam();
    if (c.adapter != nullptr) {
        // Has to come before AdapterRaw() is read below, or the final comparison would take this
        // change for one made by kivctl.
        m_registry.SetAdapter(c.adapter);
    }
    std::vector<kivsim::UnitConfig> units;
    units.reserve(static_cast<size_t>(c.units));
    for (int i = 0; i < c.units; ++i) {
        units.push_back(kivsim::DefaultUnit(i));
    }
    if (!units.empty()) {
        StartUnits(units);
    }
    // 1000 bytes are one 512-byte unit and 488 bytes over, which is what WriteOfPartUnits needs;
    // the report rows use the same file as one that is no map.
    WriteFile("odd.bin", std::vector<uint8_t>(1000, 1));
    WriteFile("w.bin", std::vector<uint8_t>(1024, 2));
    // No exists.img.map is written beside it: that absence is what makes the read over it an
    // error.
    WriteFile("exists.img", std::vector<uint8_t>(10, 3));
    WriteFile("left.bin", std::vector<uint8_t>(1024, 4));
    // left.bin is 1024 bytes, two whole units, so its size gives no reason to refuse it and the
    // map beside it is what the row tests.
    WriteFile("left.bin.wmap", std::vector<uint8_t>(1, '#'));
    const std::string before = m_registry.AdapterRaw();
    const RunResult r = Kivctl(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    const size_t at = r.err.find(c.message);
    // Fatal, because the position is used below to find the line around the message.
    ASSERT_NE(at, std::string::npos) << r.err;
    // Steps back from the message to the start of its line, or to 0 when no newline comes before
    // it. In "warn\nkivctl: no unit" the message "no unit" is at 13 and the newline at 4, so the
    // line starts at 5.
    const size_t lineStart =
        r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
    if (!c.fromParser) {
        EXPECT_EQ(r.err.compare(lineStart, 8, "kivctl: "), 0) << r.err;
        // The first newline after the message must be the final character of the output. Lines
        // before it, such as a warning, are allowed; a missing newline fails too, since npos is
        // not size() - 1.
        EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << "one line, and the last: " << r.err;
    }
    // Errors belong on standard error alone; other text on standard output is not objected to.
    EXPECT_EQ(r.out.find("kivctl:"), std::string::npos) << r.out;
    EXPECT_EQ(m_registry.AdapterRaw(), before); // no failing command changes the setting
}

// Complete read options, so that a row using them differs only in the unit it names.
const std::vector<std::string> kRead8 = {"--lba", "0", "--count", "8", "-o", "img"};

// The options given in `more` replace kRead8 instead of adding to it, which is how CountMissing
// gets a command with no --count at all.
std::vector<std::string> Read(const std::string &unit, std::vector<std::string> more = kRead8)
{
    std::vector<std::string> args = {"read", unit};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// In these rows 2 goes with a command refused for its arguments or for the files it names, 3 with
// a unit that did not answer, and 4 with a failed open of the library or of a file. The row's name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTest,
    ::testing::Values(
        ErrorCase{"NoUnitAnswered",
                  0,
                  nullptr,
                  {"list", "--wait", "300"},
                  3,
                  "no unit answered within 300 ms: check the adapter address (kivctl config show; "
                  "set it with kivctl config adapter IP)"},
        ErrorCase{"IndexNotInTheRegistry", 1, nullptr, Read("4"), 3,
                  "no unit with index 4: 1 unit answered"},
        ErrorCase{"AddressNotInTheRegistry",
                  2,
                  nullptr,
                  {"map", "127.0.0.9", "--wait", "300"},
                  3,
                  "no unit at 127.0.0.9 answered: 2 units answered"},
        ErrorCase{"OutputNotWritable", 1, nullptr,
                  Read("0", {"--lba", "0", "--count", "8", "-o", "/nonexistent/img"}), 4,
                  "cannot write /nonexistent/img: No such file or directory"},
        ErrorCase{"OpenFailsOnAForeignAdapter",
                  0,
                  "10.9.8.7",
                  {"list"},
                  4,
                  "open failed: bind() failed: the adapter address is not an address of this "
                  "machine (10049); the adapter address in the setting is \"10.9.8.7\": set this "
                  "machine's with kivctl config adapter IP, or remove it with kivctl config "
                  "adapter --clear"},
        ErrorCase{"OpenFailsOnAMalformedAdapter",
                  0,
                  "not-an-address",
                  {"list"},
                  4,
                  "open failed: bind() failed: the adapter address is not an address of this "
                  "machine (10049)"},
        ErrorCase{"UnitNeitherIndexNorAddress", 0, nullptr, Read("unit0"), 2,
                  "UNIT must be an index"},
        ErrorCase{"CountMissing", 0, nullptr, Read("0", {"--lba", "0", "-o", "img"}), 2,
                  "--count is required", true},
        ErrorCase{"CountZero", 0, nullptr, Read("0", {"--lba", "0", "--count", "0", "-o", "img"}),
                  2, "--count 1 or more"},
        ErrorCase{"LbaNotANumber", 0, nullptr,
                  Read("0", {"--lba", "12abc", "--count", "8", "-o", "img"}), 2,
                  "--lba takes a number"},
        ErrorCase{"UnitSizeNeither512Nor1", 0, nullptr,
                  Read("0", {"--lba", "0", "--count", "8", "-o", "img", "--unit-size", "4096"}), 2,
                  "--unit-size", true},
        ErrorCase{"WriteOfPartUnits",
                  0,
                  nullptr,
                  {"write", "0", "--lba", "0", "-i", "odd.bin"},
                  2,
                  "odd.bin holds 1000 bytes, not a whole number"},
        ErrorCase{"WriteInputMissing",
                  0,
                  nullptr,
                  {"write", "0", "--lba", "0", "-i", "missing.bin"},
                  4,
                  "cannot read missing.bin"},
        ErrorCase{"AdapterNotDotted",
                  0,
                  nullptr,
                  {"config", "adapter", "192.168.1.300"},
                  2,
                  "is not a dotted IPv4 address"},
        // inet_addr would read 010 as octal 8: refused rather than surprising
        ErrorCase{"AdapterWithLeadingZero",
                  0,
                  nullptr,
                  {"config", "adapter", "010.0.0.1"},
                  2,
                  "is not a dotted IPv4 address"},
        ErrorCase{"AdapterBroadcast",
                  0,
                  nullptr,
                  {"config", "adapter", "255.255.255.255"},
                  2,
                  "multicast or broadcast"},
        ErrorCase{"ReadOverAFileWithoutAMap", 0, nullptr,
                  Read("0", {"--lba", "0", "--count", "8", "-o", "exists.img"}), 2,
                  "exists.img exists and has no map exists.img.map: kivctl does not overwrite "
                  "it; add --force to replace it, or choose another name"},
        ErrorCase{"WriteByIndexWhenTwoAnswered",
                  2,
                  nullptr,
                  {"write", "1", "--lba", "0", "-i", "w.bin", "--wait", "300"},
                  2,
                  "a write names its unit by address: 2 units answered (127.0.0.2, 127.0.0.3)"},
        ErrorCase{"WriteWithAMapLeftOver",
                  0,
                  nullptr,
                  {"write", "127.0.0.2", "--lba", "0", "-i", "left.bin"},
                  2,
                  "left.bin.wmap exists: an earlier write of left.bin did not finish; add "
                  "--resume to send only what the unit has not acknowledged, or remove "
                  "left.bin.wmap to write it all again"},
        ErrorCase{"AdapterNotOfThisMachine",
                  0,
                  nullptr,
                  {"config", "adapter", "10.1.2.3"},
                  2,
                  "10.1.2.3 is not an address of this machine (its addresses: 127.0.0.1), so the "
                  "library's open would fail with 10049; add --force to store it anyway"},
        ErrorCase{"ReportOfAFileThatIsNoMap",
                  0,
                  nullptr,
                  {"report", "odd.bin", "-o", "r.html"},
                  2,
                  "odd.bin is not a map of kivctl read"},
        ErrorCase{"ReportOverAnExistingFile",
                  0,
                  nullptr,
                  {"report", "odd.bin", "-o", "exists.img"},
                  2,
                  "exists.img exists: add --force to replace it"},
        ErrorCase{"AdapterAndClear",
                  0,
                  nullptr,
                  {"config", "adapter", "127.0.0.1", "--clear"},
                  2,
                  "either an IP address or --clear"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctltest
