// SPDX-License-Identifier: Apache-2.0
// The registry: the real one on Windows; on POSIX a directory tree under
// $KIVAPI_REGISTRY_ROOT (default /etc/KivAPI/registry) where a key is a
// directory and a value is a file holding the value's data bytes exactly.
#pragma once

#include <cstdint>

namespace plat
{

using RegKey = intptr_t;
constexpr RegKey kNoKey = 0;

constexpr uint32_t kRegKeyReadWrite = 0x2001F;
constexpr uint32_t kRegKeyRead = 0x20019;
constexpr uint32_t kRegSz = 1;

// Windows' error numbers, which the POSIX tree reports too.
constexpr int kRegErrNotFound = 2;    // no such key or value
constexpr int kRegErrCantRead = 1012; // the value is there but is not one (POSIX: no regular file)

// Opens `subKey` (backslash-separated) under the local-machine root with the
// given access mask. Returns 0 or an error code.
int RegOpenLocalMachineKey(const char *subKey, uint32_t access, RegKey *key);
// Reads a value's data into buf; *size is the buffer size on entry and the
// data size on success. Fails (non-zero) when the value is missing
// (kRegErrNotFound) or longer than the buffer, or cannot be read. Never
// blocks: on POSIX a value that is not a regular file is refused unopened.
int RegQueryValue(RegKey key, const char *name, uint8_t *buf, uint32_t *size);
// Writes a value of the given type (the file is replaced atomically on POSIX).
int RegSetValue(RegKey key, const char *name, uint32_t type, const uint8_t *data, uint32_t size);
void RegCloseKey(RegKey key);

} // namespace plat
