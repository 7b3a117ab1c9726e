// SPDX-License-Identifier: Apache-2.0
#include "platform/File.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <windows.h>

namespace kivctl::os
{
namespace
{

bool Fail(std::string *error)
{
    char text[256] = {};
    // Saved first, because FormatMessageA may set a last error of its own.
    const DWORD code = GetLastError();
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string msg = text;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
        msg.pop_back();
    }
    *error = msg.empty() ? "error " + std::to_string(code) : msg;
    return false;
}

HANDLE H(intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

// Splits the offset into the two 32-bit halves Win32 expects: 5 GiB (0x140000000) becomes Offset
// 0x40000000 and OffsetHigh 1. The handles are opened without FILE_FLAG_OVERLAPPED, so transfers
// still finish before the call returns.
OVERLAPPED At(int64_t offset)
{
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return ov;
}

} // namespace

bool File::OpenWrite(const std::string &path, bool truncate, std::string *error)
{
    Close();
    // While this handle is open, others may open the file for reading but not for writing.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Fail(error);
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool File::CreateNew(const std::string &path, std::string *error)
{
    Close();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Fail(error);
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool File::CreateTempBeside(const std::string &target, std::string *path, std::string *error)
{
    Close();
    // CREATE_NEW fails on any name that exists, a link or junction too, and
    // the reparse flag keeps even a race from opening through one.
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TempNameBeside(target, rd());
        HANDLE h =
            CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            m_handle = reinterpret_cast<intptr_t>(h);
            *path = name;
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return Fail(error);
        }
    }
    return Fail(error);
}

bool File::OpenRead(const std::string &path, std::string *error)
{
    Close();
    // Sharing write access lets this open succeed while another handle, such as one from
    // OpenWrite, is writing the file.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Fail(error);
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool File::WriteAt(int64_t offset, const void *data, size_t len, std::string *error)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        OVERLAPPED ov = At(offset);
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(len > (1u << 30) ? (1u << 30) : len);
        if (!WriteFile(H(m_handle), p, chunk, &n, &ov)) {
            const DWORD e = GetLastError();
            m_diskFull = e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL;
            return Fail(error);
        }
        p += n;
        len -= n;
        offset += n;
    }
    return true;
}

int64_t File::ReadAt(int64_t offset, void *data, size_t len, std::string *error)
{
    char *p = static_cast<char *>(data);
    size_t done = 0;
    while (done < len) {
        OVERLAPPED ov = At(offset + static_cast<int64_t>(done));
        DWORD n = 0;
        const size_t left = len - done;
        const DWORD chunk = static_cast<DWORD>(left > (1u << 30) ? (1u << 30) : left);
        if (!ReadFile(H(m_handle), p + done, chunk, &n, &ov)) {
            // With an explicit offset, a read starting at or past the end fails with this code,
            // which is a normal end and not an error.
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            Fail(error);
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return static_cast<int64_t>(done);
}

bool File::Resize(int64_t size, std::string *error)
{
    if (GetFileType(H(m_handle)) != FILE_TYPE_DISK) {
        return true;
    }
    LARGE_INTEGER pos;
    pos.QuadPart = size;
    // SetEndOfFile cuts or extends the file at the file pointer, so the pointer has to move first.
    if (!SetFilePointerEx(H(m_handle), pos, nullptr, FILE_BEGIN) || !SetEndOfFile(H(m_handle))) {
        return Fail(error);
    }
    return true;
}

int64_t File::Size(std::string *error)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(H(m_handle), &size)) {
        Fail(error);
        return -1;
    }
    return size.QuadPart;
}

bool File::Sync(std::string *error)
{
    if (GetFileType(H(m_handle)) != FILE_TYPE_DISK) {
        return true;
    }
    // FlushFileBuffers needs write access, so this fails on a handle from OpenRead.
    return FlushFileBuffers(H(m_handle)) || Fail(error);
}

void File::Close()
{
    if (m_handle != kNone) {
        CloseHandle(H(m_handle));
        m_handle = kNone;
    }
}

std::FILE *CreateStream(const std::string &path, std::string *error)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = std::strerror(errno);
    }
    return f;
}

// Windows keeps its own rules: its links and junctions are followed, as
// every program there does.
bool LinkTarget(const std::string &, std::string *)
{
    return false;
}

bool FileExists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string &path)
{
    return DeleteFileA(path.c_str()) != 0;
}

bool RenameOver(const std::string &from, const std::string &to, std::string *error)
{
    // Write-through makes the call wait until the move has reached the disk. Copying is not
    // allowed as a fallback, so both paths must be on the same volume.
    if (!MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Fail(error);
    }
    return true;
}

} // namespace kivctl::os
