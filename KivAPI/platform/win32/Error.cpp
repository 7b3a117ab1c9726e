// SPDX-License-Identifier: Apache-2.0
// Winsock numbers need no translation here; the layer still keeps its own
// copy, since a later Win32 call may overwrite WSAGetLastError's.
#include "platform/Event.h"
#include "platform/Net.h"
#include "platform/win32/LastError.h"

namespace plat::win32
{

namespace
{
thread_local int t_socketError = 0;
thread_local int t_platformError = 0;
} // namespace

void SetSocketError(int winsockError)
{
    t_socketError = winsockError;
}

void SetPlatformError(int err)
{
    t_platformError = err;
}

} // namespace plat::win32

namespace plat
{

int LastSocketError()
{
    return win32::t_socketError;
}

int LastError()
{
    return win32::t_platformError;
}

} // namespace plat
