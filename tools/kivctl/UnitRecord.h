// SPDX-License-Identifier: Apache-2.0
// The unit record as kivctl shows it: the texts bounded by their space and
// made safe for a terminal and for JSON, the numbers, and a digest that
// tells whether a map file belongs to this unit.
#pragma once

#include "KivAPI.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kivctl
{

struct UnitView {
    uint32_t index = 0;
    std::string address; // dotted, or "?" when the trace did not show it
    unsigned version = 0;
    std::string kivStr1, kivStr2, sourceStr1, sourceStr2; // UTF-8
    unsigned m1 = 0, m2 = 0, m3 = 0;
    uint32_t zek = 0, terminal = 0;
    std::string recordSha256; // of the 654 bytes as announced
};

UnitView ViewOf(uint32_t index, const std::string &address, const KivInfo &info);

// A text field up to its terminator or the end of its space, as 8-bit
// characters (Latin-1) turned into UTF-8.
std::string FieldText(const char *field, size_t space);
// For a terminal: control characters (C0, DEL and C1) become \xNN, bytes
// that are no UTF-8 too, and the marks that break a line or turn the
// direction of text \uNNNN, so that a unit's text cannot move the cursor,
// change colours or the window title, or pass for other text.
std::string Printable(const std::string &utf8);
// value.dump(indent) with the same characters as \u escapes in its strings:
// JSON that is shown on a terminal, or kept in a file that is, must not
// drive it either. Bytes that are no UTF-8 become U+FFFD.
std::string SafeJson(const nlohmann::json &value, int indent = -1);

std::string ToHex(const uint8_t *data, size_t len);
// A record's number as "0x5A10": hexadecimal in list's table, its JSON (as
// text) and the map's unit fields alike, the way the library's trace shows it.
std::string HexNumber(uint32_t v);

} // namespace kivctl
