// SPDX-License-Identifier: Apache-2.0
// Native errors translated to the numbers that hosts see on Windows.
#pragma once

namespace plat::posix
{

// The Winsock number for an errno value; an errno without a Winsock twin is
// returned as itself.
int WinsockErrorFromErrno(int err);

// Records the Winsock-numbered error of a failed socket call on this thread.
void SetSocketError(int winsockError);

// Records the error of a failed non-socket call (read back by plat::LastError).
void SetPlatformError(int err);

} // namespace plat::posix
