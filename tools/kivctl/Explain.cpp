// SPDX-License-Identifier: Apache-2.0
#include "Explain.h"

#include <cctype>
#include <cstdlib>

namespace kivctl
{
namespace
{

struct Known {
    int code;
    const char *text;
};

// The codes the library's platform layer can report (its one mapping from
// errno), in the words of a user.
const Known kNetworkErrors[] = {
    {10004, "the call was interrupted"},
    {10013, "permission denied: the network stack refused the socket or the broadcast"},
    {10014, "a bad address was passed to the network stack"},
    {10022, "an invalid argument was passed to the network stack"},
    {10024, "too many open files"},
    {10035, "the network stack would have to wait"},
    {10038, "the socket is not open"},
    {10040, "the datagram is too long"},
    {10047, "IPv4 is not supported here"},
    {10048, "the address is already in use: every local port from 52295 to 52395 is taken"},
    {10049, "the adapter address is not an address of this machine"},
    {10050, "the network is down"},
    {10051, "the network is unreachable: no route to the unit's network"},
    {10055, "the network stack has no buffer space left"},
    {10061, "the connection was refused"},
    {10065, "the unit's address is unreachable"},
};

} // namespace

// Keeps the number beside the words, so 10061 gives "the connection was refused (10061)". A code
// outside the table, such as 5, gives "error 5".
std::string NetworkErrorText(int64_t code)
{
    for (const Known &k : kNetworkErrors) {
        if (k.code == code) {
            return std::string(k.text) + " (" + std::to_string(code) + ")";
        }
    }
    return "error " + std::to_string(code);
}

std::string SendResultText(int32_t rc)
{
    // Handled before the lookup because 12 is not in the table and would come out as plain "error
    // 12".
    if (rc == 12) {
        return "the write could not be cut into chunks: its unit size must be 512 or 1 (12)";
    }
    return NetworkErrorText(rc);
}

// Replaces the number at the end of a failure line with words. A line that does not fit the
// pattern comes back unchanged, so other text can be passed through it.
std::string ExplainFailureLine(const std::string &line)
{
    // "NAME failed with error N" or "NAME failed: error N"
    size_t at = line.rfind("error ");
    if (at == std::string::npos) {
        return line;
    }
    const size_t digits = at + 6;
    size_t end = digits;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
        ++end;
    }
    // Requires at least one digit, with nothing but spaces, dots or line ends after the number.
    // "error 10061 on port 5" therefore stays as it is.
    if (end == digits || line.find_first_not_of(" .\r\n", end) != std::string::npos) {
        return line;
    }
    const int64_t code = std::strtoll(line.c_str() + digits, nullptr, 10);
    // Cutting at " failed" drops the linking words of either form: "bind failed with error 10050."
    // becomes "bind failed: the network is down (10050)".
    const size_t failed = line.find(" failed");
    const std::string call =
        failed == std::string::npos ? line.substr(0, at) : line.substr(0, failed);
    return call + " failed: " + NetworkErrorText(code);
}

} // namespace kivctl
