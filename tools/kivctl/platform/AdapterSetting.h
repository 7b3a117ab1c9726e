// SPDX-License-Identifier: Apache-2.0
// The library's one setting: the local adapter address it binds to, the
// string value KivNetworkAdapterIpAddress of HKLM\SOFTWARE\Orvantis\ZEK.
#pragma once

#include "KivSettings.h"

#include <cstdint>
#include <string>

namespace kivctl::os
{

// The library's open reads at most this many bytes of the value.
constexpr size_t kAdapterValueSize = kivsettings::kValueBufferSize;

// The value as the library's open finds it.
struct AdapterValue {
    enum class Kind {
        Missing,   // no such value, or no key: the library binds to any address
        Bytes,     // `bytes` holds the value's data, at most kAdapterValueSize
        TooLong,   // longer than kAdapterValueSize: the library ignores it
        NotAValue, // not a regular file (POSIX): the library ignores it
    };
    Kind kind = Kind::Missing;
    std::string bytes;
    uint64_t size = 0; // the value's size in bytes
};

// Where the setting lives, for messages.
std::string AdapterSettingLocation();
// The root of the library's registry: on POSIX the directory tree's root,
// named by KIVAPI_REGISTRY_ROOT when *fromEnvironment; false when it does not
// exist. The Windows registry always does.
bool RegistryRootExists(std::string *root, bool *fromEnvironment);
// Reads the value the way the library does, never blocking. False (and
// *error) when it cannot be read at all.
bool ReadAdapterValue(AdapterValue *value, std::string *error);
// *present is false when the value does not exist. *text is the value's
// text up to its terminator. False (and *error) when it cannot be read.
bool ReadAdapterSetting(std::string *text, bool *present, std::string *error);
// Stores `text` as a string value (the terminator is added here).
bool WriteAdapterSetting(const std::string &text, std::string *error);

} // namespace kivctl::os
