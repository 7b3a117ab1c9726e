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
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // Set but empty also gives 0, with no error.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return false;
        }
        value->clear();
        return true;
    }
    std::vector<wchar_t> wide(n);
    n = GetEnvironmentVariableW(wname.c_str(), wide.data(), n);
    if (n == 0 || n >= wide.size()) {
        return false; // changed between the two calls
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), nullptr, 0,
                                          nullptr, nullptr);
    value->assign(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), value->data(), bytes, nullptr,
                        nullptr);
    return true;
}

} // namespace plat
