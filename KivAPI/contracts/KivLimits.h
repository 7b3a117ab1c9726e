// SPDX-License-Identifier: Apache-2.0
// The engine's numbers that its tools must know too: kivctl checks its
// --recovery-ms against the range the library takes, and tells the user when
// the system grants the library less receive buffer than it asks for. The
// engine takes them from here (stream/Policy.h), beside its other numbers.
#pragma once

#include <cstdint>

namespace kivlimits
{

// The recovery timer's floor, in milliseconds: 0 (off) to this.
constexpr int32_t kRecoveryFloorMaxMs = 2000;
// The socket receive buffer the library asks for; the platform may cap it.
constexpr int kSocketRecvBufferBytes = 100000000;

} // namespace kivlimits
