// SPDX-License-Identifier: Apache-2.0
// Small facts about the machine and the process.
#pragma once

#include <cstdint>
#include <string>

namespace kivctl::os
{

// The receive buffer a UDP socket gets when it asks for `wanted` bytes the
// way the library does; -1 when it cannot be told. No datagram is sent.
long long ProbeReceiveBuffer(int wanted);
// What lets sockets have `wanted` bytes of receive buffer, for the warning:
// who must run which command where this process runs; empty where there is
// none to give.
std::string ReceiveBufferRemedy(int wanted);

// Whether `ip` (dotted) is an address of this machine, asked the way the
// library will use it: a socket bound to it (nothing is sent). 1 yes, 0 no,
// -1 cannot be told. *mine gets this machine's IPv4 addresses where they
// can be listed, for the message.
int IsLocalAddress(const std::string &ip, std::string *mine);

// The platform's inet_addr, with which the library converts its adapter
// setting: the address in network byte order, 0xFFFFFFFF for malformed text.
uint32_t InetAddr(const std::string &text);

// A fresh private directory under the system's temporary directory.
bool MakeTempDir(const std::string &prefix, std::string *path, std::string *error);
void RemoveTree(const std::string &path);

// The environment, for the demo's private registry root.
bool GetEnv(const char *name, std::string *value);
void SetEnv(const char *name, const std::string &value);
void UnsetEnv(const char *name);

} // namespace kivctl::os
