// SPDX-License-Identifier: Apache-2.0
#include "platform/File.h"

#include <string>
#include <vector>
#include <windows.h>

namespace plat
{

FileHandle OpenAppendFile(const std::string &utf8Path, std::string *error)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path.data(),
                                      static_cast<int>(utf8Path.size()), nullptr, 0);
    std::vector<wchar_t> wide(static_cast<size_t>(n) + 1, L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8Path.data(), static_cast<int>(utf8Path.size()),
                            wide.data(), n);
    }
    // FILE_APPEND_DATA alone: the system puts every write at the end. Others
    // may read, append and delete it meanwhile, as on POSIX.
    HANDLE h = n > 0 ? CreateFileW(wide.data(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                     : INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_DISK) {
        // A pipe or a device (CON, NUL, COM1) could stop every write.
        CloseHandle(h);
        *error = "it is not a regular file";
        return kNoFile;
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = n > 0 ? GetLastError() : ERROR_INVALID_NAME;
        char text[256] = "";
        const DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                         nullptr, err, 0, text, sizeof text, nullptr);
        std::string reason(text, len);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                                   reason.back() == '.' || reason.back() == ' ')) {
            reason.pop_back();
        }
        *error = (reason.empty() ? std::string("error") : reason) + " (error " +
                 std::to_string(err) + ")";
        return kNoFile;
    }
    return reinterpret_cast<FileHandle>(h);
}

bool AppendToFile(FileHandle f, const char *data, size_t len)
{
    while (len > 0) {
        DWORD wrote = 0;
        const DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
        if (!WriteFile(reinterpret_cast<HANDLE>(f), data, chunk, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        data += wrote;
        len -= wrote;
    }
    return true;
}

void CloseFile(FileHandle f)
{
    if (f != kNoFile) {
        CloseHandle(reinterpret_cast<HANDLE>(f));
    }
}

// Windows tells no free room of a console or an anonymous pipe: the
// standard streams are written as they always were.
bool StreamWritableNow(std::FILE *)
{
    return true;
}

} // namespace plat
