// SPDX-License-Identifier: Apache-2.0
// Automatic-reset event. Closing it while another thread waits wakes that
// thread and is safe: a handle that was closed is simply no longer waited on.
#pragma once

#include <cstdint>

namespace plat
{

using EventHandle = intptr_t;
constexpr EventHandle kNoEvent = 0;

// Returns kNoEvent on failure (the platform's last error then says why).
EventHandle EventCreate();
void EventSignal(EventHandle e);
// Waits until signalled or `timeoutMs` passed (0 tests without waiting).
// Returns true when the wait consumed a signal.
bool EventWait(EventHandle e, uint32_t timeoutMs);
void EventClose(EventHandle e);
// The platform's last error of a failed non-socket call (GetLastError/errno).
int LastError();

} // namespace plat
