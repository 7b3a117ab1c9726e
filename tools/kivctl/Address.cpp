// SPDX-License-Identifier: Apache-2.0
#include "Address.h"

namespace kivctl
{

// One cursor crosses the text once and bytes is filled along the way, so a false return can leave
// it partly written: "1.2.x" stores 1 and 2 before it fails.
bool ParseDottedIPv4(const std::string &text, uint8_t bytes[4])
{
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') {
                return false;
            }
            ++pos;
        }
        const size_t start = pos;
        unsigned value = 0;
        // Stopping at three digits keeps value at 999 or less. A fourth digit stays under the
        // cursor and fails as a missing dot or as trailing text.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
            return false;
        }
        bytes[part] = static_cast<uint8_t>(value);
    }
    return pos == text.size();
}

bool IsDottedIPv4(const std::string &text)
{
    uint8_t bytes[4];
    return ParseDottedIPv4(text, bytes);
}

std::string AdapterAddressProblem(const std::string &text)
{
    uint8_t b[4];
    if (!ParseDottedIPv4(text, b)) {
        return "\"" + text + "\" is not a dotted IPv4 address such as 192.168.1.10";
    }
    if (b[0] == 0) {
        return text + " is not an adapter's address (to bind to any address use --clear)";
    }
    if (b[0] >= 224) {
        return text + " is a multicast or broadcast address, not an adapter's address";
    }
    return "";
}

} // namespace kivctl
