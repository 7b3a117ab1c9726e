// SPDX-License-Identifier: Apache-2.0
#include "platform/Disk.h"

#include <cctype>
#include <windows.h>

namespace kivctl::os
{
namespace
{

// CON, NUL, COM1 and their kin name devices in every directory; \\.\ names
// a device or a raw disk.
bool IsDeviceName(const std::string &path)
{
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) {
        return true;
    }
    const size_t slash = path.find_last_of("/\\:");
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    base = base.substr(0, base.find('.'));
    for (char &c : base) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (base == "CON" || base == "NUL" || base == "PRN" || base == "AUX" || base == "CONIN$" ||
        base == "CONOUT$") {
        return true;
    }
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

} // namespace

PathKind KindOf(const std::string &path, int64_t *allocated)
{
    *allocated = 0;
    if (IsDeviceName(path)) {
        return PathKind::Device;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = GetLastError();
        return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? PathKind::Missing
                                                                        : PathKind::Other;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        return PathKind::Directory;
    }
    *allocated =
        static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return PathKind::Regular;
}

std::string DirOf(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

int64_t FreeBytes(const std::string &dir)
{
    ULARGE_INTEGER avail;
    if (!GetDiskFreeSpaceExA(dir.c_str(), &avail, nullptr, nullptr)) {
        return -1;
    }
    return static_cast<int64_t>(avail.QuadPart);
}

SizeFit FileSizeFits(const std::string &dir, int64_t bytes)
{
    // Setting the length of a scratch file would allocate it on NTFS, so
    // the limit is told from the file system's kind: FAT holds files below
    // 4 GiB, the others far more than a unit can hold.
    char root[MAX_PATH];
    char fs[MAX_PATH];
    if (!GetVolumePathNameA(dir.c_str(), root, sizeof root) ||
        !GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs)) {
        return SizeFit::Unknown;
    }
    const std::string kind = fs;
    if (kind.rfind("FAT", 0) == 0) {
        return bytes <= 0xFFFFFFFFll ? SizeFit::Fits : SizeFit::TooLarge;
    }
    return SizeFit::Fits;
}

} // namespace kivctl::os
