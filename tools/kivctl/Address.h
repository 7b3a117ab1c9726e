// SPDX-License-Identifier: Apache-2.0
// Dotted IPv4 text, checked strictly: the library converts the adapter
// setting with inet_addr, which also takes octal, hex and short forms and
// turns malformed text into 255.255.255.255.
#pragma once

#include <cstdint>
#include <string>

namespace kivctl
{

// Four decimal numbers 0..255 without leading zeros, separated by dots.
// *bytes gets them in order (first byte first).
bool ParseDottedIPv4(const std::string &text, uint8_t bytes[4]);
bool IsDottedIPv4(const std::string &text);

// Why `text` cannot be the adapter address, or empty when it can.
std::string AdapterAddressProblem(const std::string &text);

} // namespace kivctl
