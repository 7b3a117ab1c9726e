// The library's one setting: the local adapter address it binds to, the
// string value KivNetworkAdapterIpAddress of HKLM\SOFTWARE\Orvantis\ZEK.
#pragma once

#include <string>

namespace kivctl::plat
{

// Where the setting lives, for messages.
std::string AdapterSettingLocation();
// The root of the library's registry: on POSIX the directory tree's root,
// named by KIVAPI_REGISTRY_ROOT when *fromEnvironment; false when it does not
// exist. The Windows registry always does.
bool RegistryRootExists(std::string *root, bool *fromEnvironment);
// *present is false when the value does not exist. *text is the value's
// text up to its terminator. False (and *error) when it cannot be read.
bool ReadAdapterSetting(std::string *text, bool *present, std::string *error);
// Stores `text` as a string value (the terminator is added here).
bool WriteAdapterSetting(const std::string &text, std::string *error);

} // namespace kivctl::plat
