// SPDX-License-Identifier: Apache-2.0
// Text that kivctl shows on a terminal: what acts on it becomes a visible
// escape, everything else stays as it came.
#include "UnitRecord.h"

#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

TEST(Printable, EscapesWhatActsOnATerminalOnly)
{
    struct Case {
        const char *name;
        std::string text;
        std::string shown;
    };
    // Some literals are split before "2J" because a hex escape takes in every hex digit that
    // follows, and the 2 would become part of it.
    const Case cases[] = {
        {"plain text and other scripts", "a b\\c \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a b\\c \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"C0 and DEL", "\x1B[2J\r\x7F", "\\x1B[2J\\x0D\\x7F"},
        {"C1 in UTF-8, first and last",
         "\xC2\x80x\xC2\x9B"
         "2J\xC2\x9F",
         "\\x80x\\x9B2J\\x9F"},
        {"no-break space is text", "\xC2\xA0", "\xC2\xA0"},
        {"bytes that are no UTF-8", "\x9B\xC3\xFF", "\\x9B\\xC3\\xFF"},
        {"a sequence cut short", "a\xE2\x82", "a\\xE2\\x82"},
        {"overlong and surrogate forms", "\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
        {"line separators and direction marks", "\xE2\x80\xA8\xE2\x80\xAE\xE2\x81\xA6\xE2\x80\x8F",
         "\\u2028\\u202E\\u2066\\u200F"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Printable(c.text), c.shown) << c.name;
    }
}

TEST(SafeJson, EscapesTheSameInStringsAndParsesBack)
{
    const nlohmann::json value = {{"t", "\xC2\x9B"
                                        "2J\xE2\x80\xAE\xC3\xA9\x1B"}};
    const std::string text = SafeJson(value);
    EXPECT_EQ(text, "{\"t\":\"\\u009b2J\\u202e\xC3\xA9\\u001b\"}");
    // The escapes are JSON's own, so parsing restores the original string.
    EXPECT_EQ(nlohmann::json::parse(text), value);
}

} // namespace
} // namespace kivctl
