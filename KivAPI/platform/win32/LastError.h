// SPDX-License-Identifier: Apache-2.0
// The errors that the layer's failed calls leave for their caller, per thread.
#pragma once

namespace plat::win32
{

// The Winsock error of a failed socket call (read back by LastSocketError).
void SetSocketError(int winsockError);

// The Win32 error of a failed non-socket call (read back by LastError).
void SetPlatformError(int err);

} // namespace plat::win32
