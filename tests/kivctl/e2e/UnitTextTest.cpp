// SPDX-License-Identifier: Apache-2.0
// A unit whose texts hold terminal controls (C0, and the C1 controls that a
// Latin-1 field's bytes 0x80 to 0x9F read as) and marks that reverse the
// direction of text. Wherever kivctl shows those texts (the list, its JSON,
// the read's messages, the trace file, the map and the report page), no
// byte of them may act on a terminal or a browser.
#include "KivctlFixture.h"

#include <nlohmann/json.hpp>

namespace kivctltest
{
namespace
{

// CSI 2J (clear the screen) and an OSC that sets the window title, in 8-bit
// form; ESC and BEL; a NEL line break.
const std::string kText1 = "\x9B"
                           "2J\x9D"
                           "0;owned\x9C";
const std::string kText2 = "\x1B[31mred\x07\x85next";
// The texts as Printable shows them.
const std::string kShown1 = "\\x9B2J\\x9D0;owned\\x9C";
const std::string kShown2 = "\\x1B[31mred\\x07\\x85next";

// Bytes that start or are a control: C0 but the line end, DEL, the C1
// controls as raw bytes and as UTF-8 (C2 80 to C2 9F).
std::string FirstControl(const std::string &out)
{
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        const bool c1Utf8 = c == 0xC2 && i + 1 < out.size() &&
                            static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(out[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || c1Utf8) {
            return "byte " + std::to_string(c) + " at " + std::to_string(i) + ": ..." +
                   out.substr(i > 20 ? i - 20 : 0, 40);
        }
    }
    return "";
}

TEST_F(KivctlTest, UnitTextsShowAsTextInEveryOutput)
{
    kivsim::UnitConfig unit = kivsim::DefaultUnit(0);
    unit.kivStr1 = kText1;
    unit.kivStr2 = kText2;
    unit.sourceStr1 = "\xE2\x80\xAE"
                      "reversed"; // U+202E as UTF-8 bytes: ordinary Latin-1
    unit.sourceStr2 = kText1 + kText2;
    StartUnits({unit});

    const RunResult list = Kivctl({"list"});
    const RunResult json = Kivctl({"list", "--json"});
    const RunResult read =
        Kivctl({"--trace", "trace.log", "read", "0", "--lba", "0", "--count", "64", "-o", "img"});
    const RunResult report = Kivctl({"report", "img.map", "-o", "page.html"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    ASSERT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(read.exitCode, 0) << read.err;
    ASSERT_EQ(report.exitCode, 0) << report.err;

    struct Shown {
        const char *name;
        std::string text;
        std::string mustHold; // the texts, escaped as this output escapes them
    };
    const Shown outputs[] = {
        {"list", list.out, kShown1 + "  " + kShown2},
        {"list --json", json.out, "\"kiv_str1\": \"\\u009b2J\\u009d0;owned\\u009c\""},
        {"read's messages", read.out + read.err, kShown1 + " / " + kShown2},
        {"trace file", ReadFile("trace.log"), kShown1 + " " + kShown2},
        {"map file", ReadFile("img.map"), kShown1 + " / " + kShown2},
        {"report page", ReadFile("page.html"), "\\x1B[31mred\\x07\\x85next"},
    };
    for (const Shown &o : outputs) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(FirstControl(o.text), "");
        EXPECT_NE(o.text.find(o.mustHold), std::string::npos) << o.text;
    }
    // The JSON still parses back to the unit's own texts.
    const nlohmann::json units = nlohmann::json::parse(json.out);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0]["kiv_str1"], "\xC2\x9B"
                                    "2J\xC2\x9D"
                                    "0;owned\xC2\x9C");
    EXPECT_EQ(units[0]["source_str1"], "\xC3\xA2\xC2\x80\xC2\xAEreversed");
}

} // namespace
} // namespace kivctltest
