// SPDX-License-Identifier: Apache-2.0
// Result codes in words. The library reports the network stack's errors by
// their Winsock numbers on every platform; kivctl says what they mean, with
// the number in parentheses, and tells a unit's own codes from the
// library's.
#pragma once

#include <cstdint>
#include <string>

namespace kivctl
{

// "the address is already in use (10048)"; an unknown code is "error N".
std::string NetworkErrorText(int64_t code);
// What an AccessData result other than 0 means: 12, or the network stack's code.
std::string SendResultText(int32_t rc);
// A trace line such as "bind() failed with error 10049", with its code in words.
std::string ExplainFailureLine(const std::string &line);

} // namespace kivctl
