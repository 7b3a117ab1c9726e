// SPDX-License-Identifier: Apache-2.0
// The real registry. A 32-bit kivctl sees the same (redirected) view of
// HKLM\SOFTWARE as the 32-bit library does.
#include "platform/AdapterSetting.h"

#include <windows.h>

namespace kivctl::os
{
namespace
{

const char *const kKey = kivsettings::kKey;
const char *const kValueName = kivsettings::kAdapterValue;

// Takes the code as an argument because registry functions return their error instead of setting
// the last error. Trailing line ends and full stops are cut so the text fits inside a longer
// message; a code 5 without any system text becomes "error 5".
std::string ErrorText(LONG code)
{
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string msg = text;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
        msg.pop_back();
    }
    return msg.empty() ? "error " + std::to_string(code) : msg;
}

} // namespace

std::string AdapterSettingLocation()
{
    return std::string("HKEY_LOCAL_MACHINE\\") + kKey + "\\" + kValueName;
}

bool RegistryRootExists(std::string *root, bool *fromEnvironment)
{
    *root = "HKEY_LOCAL_MACHINE";
    *fromEnvironment = false;
    return true;
}

// As the library's open does: into a buffer of the size it reads.
bool ReadAdapterValue(AdapterValue *value, std::string *error)
{
    *value = AdapterValue{};
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    if (rc != ERROR_SUCCESS) {
        *error = AdapterSettingLocation() + ": " + ErrorText(rc);
        return false;
    }
    char buf[kAdapterValueSize];
    DWORD size = sizeof buf;
    rc = RegQueryValueExA(key, kValueName, nullptr, nullptr, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) {
        return true;
    }
    value->size = size;
    if (rc == ERROR_MORE_DATA) {
        value->kind = AdapterValue::Kind::TooLong;
        return true;
    }
    if (rc != ERROR_SUCCESS) {
        *error = AdapterSettingLocation() + ": " + ErrorText(rc);
        return false;
    }
    value->kind = AdapterValue::Kind::Bytes;
    value->bytes.assign(buf, size);
    return true;
}

bool WriteAdapterSetting(const std::string &text, std::string *error)
{
    HKEY key = nullptr;
    // Opens the key or creates it when missing. Writing under HKEY_LOCAL_MACHINE normally needs
    // administrator rights, so a refusal here is an ordinary outcome.
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr);
    if (rc != ERROR_SUCCESS) {
        *error = AdapterSettingLocation() + ": " + ErrorText(rc);
        return false;
    }
    // The size of a REG_SZ value must count its terminator, hence the extra byte.
    rc = RegSetValueExA(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        *error = AdapterSettingLocation() + ": " + ErrorText(rc);
        return false;
    }
    return true;
}

} // namespace kivctl::os
