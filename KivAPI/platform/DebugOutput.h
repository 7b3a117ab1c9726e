// SPDX-License-Identifier: Apache-2.0
// The system's debug output, which a debugger or a viewer such as DebugView
// shows: the place for the trace of a program that has no console. Windows
// has one (OutputDebugStringA); POSIX has none.
#pragma once

#include <cstddef>

namespace plat
{

bool HasDebugOutput();
// Writes the `len` bytes at `text` as one piece; nothing where there is none.
void WriteDebugOutput(const char *text, size_t len);

} // namespace plat
