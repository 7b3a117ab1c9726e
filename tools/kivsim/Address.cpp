// SPDX-License-Identifier: Apache-2.0
// Addresses in text and in sockaddr_in: the same on every OS.
#include "Socket.h"

namespace kivsim
{

bool ParseAddr(const std::string &text, uint32_t *addrHostOrder)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    *addrHostOrder = ntohl(a.s_addr);
    return true;
}

std::string AddrText(uint32_t addrHostOrder)
{
    in_addr a{};
    a.s_addr = htonl(addrHostOrder);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

sockaddr_in MakeSockaddr(uint32_t addrHostOrder, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addrHostOrder);
    return sa;
}

Endpoint ToEndpoint(const sockaddr_in &sa)
{
    return Endpoint{AddrText(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

bool ToSockaddr(const Endpoint &e, sockaddr_in *out)
{
    uint32_t a = 0;
    if (!ParseAddr(e.addr, &a)) {
        return false;
    }
    *out = MakeSockaddr(a, e.port);
    return true;
}

} // namespace kivsim
