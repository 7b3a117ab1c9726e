// SPDX-License-Identifier: Apache-2.0
// The image file through Win32 handles: ReadFile at an offset of its own
// (OVERLAPPED), so that the unit's thread and an inspecting thread may read
// at once, as pread allows on POSIX.
#include "ImageFile.h"

#include <mutex>
#include <vector>
#include <windows.h>

namespace kivsim
{
namespace
{

// The class keeps an int; handles live in this table, indexed by it.
std::mutex g_mutex;
std::vector<HANDLE> g_handles;

HANDLE HandleOf(int fd)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return fd >= 0 && static_cast<size_t>(fd) < g_handles.size() ? g_handles[fd]
                                                                 : INVALID_HANDLE_VALUE;
}

std::wstring Wide(const std::string &utf8)
{
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

} // namespace

int OpenImageFile(const std::string &path, int64_t *sizeBytes, std::string *error)
{
    const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) {
        *error = "cannot open image " + path + ": error " + std::to_string(GetLastError());
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        return -1;
    }
    *sizeBytes = size.QuadPart;
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_handles.push_back(h);
    return static_cast<int>(g_handles.size() - 1);
}

int64_t ReadImageFile(int fd, int64_t offset, uint8_t *out, int64_t len)
{
    const HANDLE h = HandleOf(fd);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    if (!ReadFile(h, out, want, &got, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
}

void CloseImageFile(int fd)
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (fd >= 0 && static_cast<size_t>(fd) < g_handles.size() &&
        g_handles[fd] != INVALID_HANDLE_VALUE) {
        CloseHandle(g_handles[fd]);
        g_handles[fd] = INVALID_HANDLE_VALUE;
    }
}

} // namespace kivsim
