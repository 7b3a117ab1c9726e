// SPDX-License-Identifier: Apache-2.0
// The address conversions that read the same on every OS. The OS's socket
// headers differ only in their names, so they are picked here, once.
#pragma once

#include "platform/Net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace plat
{

inline sockaddr_in ToNative(const SockAddrIn &a)
{
    sockaddr_in n{};
    n.sin_family = a.sin_family;
    n.sin_port = a.sin_port;
    n.sin_addr.s_addr = a.sin_addr;
    return n;
}

inline SockAddrIn FromNative(const sockaddr_in &n)
{
    return SockAddrIn{static_cast<uint16_t>(n.sin_family), n.sin_port, n.sin_addr.s_addr, {}};
}

} // namespace plat
