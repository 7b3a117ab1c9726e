// SPDX-License-Identifier: Apache-2.0
#include "platform/Env.h"

#include <string>
#include <vector>
#include <windows.h>

namespace plat
{

bool GetEnv(const char *name, std::string *value)
{
    std::wstring wname;
    for (const char *p = name; *p != '\0'; ++p) {
        wname += static_cast<wchar_t>(static_cast<unsigned char>(*p)); // names are ASCII
    }
    // First the size with its terminator (0: not set), then the text.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        return false;
    }
    std::vector<wchar_t> wide(n);
    n = GetEnvironmentVariableW(wname.c_str(), wide.data(), n);
    if (n >= wide.size()) {
        return false; // it grew between the two calls
    }
    value->clear();
    if (n == 0) {
        return true;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), nullptr, 0,
                                          nullptr, nullptr);
    value->assign(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), value->data(), bytes, nullptr,
                        nullptr);
    return true;
}

} // namespace plat
