// SPDX-License-Identifier: Apache-2.0
// The real registry, under HKEY_LOCAL_MACHINE.
#include <windows.h>

// <windows.h> maps these names to the ANSI functions; ours are the layer's.
#undef RegQueryValue
#undef RegSetValue

#include "platform/Registry.h"

namespace plat
{

// The layer's numbers are Windows' own; the POSIX tree reports the same.
static_assert(kRegKeyRead == KEY_READ && kRegKeyReadWrite == (KEY_READ | KEY_WRITE));
static_assert(kRegErrNotFound == ERROR_FILE_NOT_FOUND && kRegErrCantRead == ERROR_CANTREAD);

// The handle is stored on failure too, as kNoKey, so the caller never keeps a stale value and may
// pass the result to RegCloseKey either way.
int RegOpenLocalMachineKey(const char *subKey, uint32_t access, RegKey *key)
{
    if (key == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY hk = nullptr;
    const LONG err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, access, &hk);
    *key = err == ERROR_SUCCESS ? reinterpret_cast<RegKey>(hk) : kNoKey;
    return static_cast<int>(err);
}

int RegQueryValue(RegKey key, const char *name, uint8_t *buf, uint32_t *size)
{
    if (size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD cb = *size;
    // cb goes in as the buffer's capacity and comes back as the value's length, even when the
    // buffer is too small: a 16-byte value read into 8 bytes gives ERROR_MORE_DATA and a size of
    // 16.
    const LONG err =
        RegQueryValueExA(reinterpret_cast<HKEY>(key), name, nullptr, nullptr, buf, &cb);
    *size = cb;
    return static_cast<int>(err);
}

// For string types, size must count the terminating null.
int RegSetValue(RegKey key, const char *name, uint32_t type, const uint8_t *data, uint32_t size)
{
    return static_cast<int>(RegSetValueExA(reinterpret_cast<HKEY>(key), name, 0, type, data, size));
}

void RegCloseKey(RegKey key)
{
    if (key != kNoKey) {
        ::RegCloseKey(reinterpret_cast<HKEY>(key));
    }
}

} // namespace plat
