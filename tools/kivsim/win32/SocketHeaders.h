// SPDX-License-Identifier: Apache-2.0
// The platform's socket headers for kivsim: sockaddr_in, the byte-order and
// address conversions, from Winsock.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
