// SPDX-License-Identifier: Apache-2.0
// Dotted text to and from an address; the same code on every OS, where the
// OS's own parser reads the text.
#include "platform/Inet.h"

#include <cstdio>

namespace plat
{

uint32_t InetAddr(const char *text)
{
    if (text == nullptr) {
        return 0xFFFFFFFFu;
    }
    return inet_addr(text);
}

void InetNtoa(uint32_t addrNet, char out[16])
{
    const auto *b = reinterpret_cast<const uint8_t *>(&addrNet);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

} // namespace plat
