// SPDX-License-Identifier: Apache-2.0
// The platform's socket headers for kivsim: sockaddr_in, the byte-order and
// address conversions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
