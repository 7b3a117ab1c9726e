// SPDX-License-Identifier: Apache-2.0
// The test network rule's check, for the tests and the benchmarks alike: a
// program that opens the stream runs only where loopback is the one
// interface, since the library's discovery is a broadcast that must never
// leave this machine.
#pragma once

#include <string>

namespace kivsettings
{

// The names of the network interfaces this process sees, comma-separated
// ("?" when they cannot be listed): "lo" alone is a private namespace.
std::string InterfaceNames();

} // namespace kivsettings
