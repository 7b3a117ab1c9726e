// SPDX-License-Identifier: Apache-2.0
// The registry on POSIX is a directory tree, and the library, kivctl and the
// private registries of the tests read and write it by these rules alone, so
// that what one writes the others find, and what the library would ignore
// the others ignore too. A key is a directory under <root>/HKEY_LOCAL_MACHINE;
// a value is a regular file in it holding the value's data bytes.
// Results are errno values (0 for success); callers map them as they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivsettings::tree
{

// $KIVAPI_REGISTRY_ROOT when it is set and not empty, else the default root.
std::string Root(bool *fromEnvironment = nullptr);

// A key or value name may not leave its directory: no '/', no "." or "..",
// not empty.
bool IsSafeName(const std::string &name);

// The directory of the sub key "A\B\C" of HKEY_LOCAL_MACHINE under `root`;
// an empty or null sub key is HKEY_LOCAL_MACHINE itself. False when a part
// of it is not a safe name.
bool KeyDir(const std::string &root, const char *subKey, std::string *dir);

// The directory of the library's own key (kKey) under `root`.
std::string SettingsKeyDir(const std::string &root);

// A key exists when its path is a directory (links to one are followed); it
// may be opened when every directory on the way may be searched, and the key
// itself read or written as asked. ENOTDIR when the path is something else,
// EACCES when the rights are missing.
int CheckKeyDir(const std::string &dir, bool read, bool write);

// What lies where a value is looked for.
enum class ValueKind {
    Missing,   // nothing of that name
    SubKey,    // a directory of that name: a sub key, not the value
    NotAValue, // a FIFO, a device, a socket, a symbolic link: never opened
    Opened,    // a regular file, now open for reading
};

// Opens the value's file without blocking and without following a link;
// the entry is checked again on the file opened, since it may have been
// replaced in between. *fd is open only for ValueKind::Opened; *size is the
// entry's size in bytes.
int OpenValue(const std::string &path, ValueKind *kind, int *fd, uint64_t *size);

// Reads up to `cap` bytes; *more tells whether the file holds further bytes.
int ReadValue(int fd, uint8_t *buf, uint32_t cap, uint32_t *got, bool *more);

// Stores a value: written beside it under a fresh name and renamed over it,
// so that a reader sees the old bytes or the new ones, never a part, and a
// link planted at a fixed name is never followed. The file is readable by
// every user (0644), as the setting must be, and synced with its directory.
int WriteValue(const std::string &dir, const std::string &name, const void *data, size_t size);

// Makes the key's directory and those above it that are missing (0755).
int MakeKeyDirs(const std::string &dir);

} // namespace kivsettings::tree
