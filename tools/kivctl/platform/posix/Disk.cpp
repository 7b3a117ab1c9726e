// SPDX-License-Identifier: Apache-2.0
#include "platform/Disk.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kivctl::os
{

PathKind KindOf(const std::string &path, int64_t *allocated)
{
    *allocated = 0;
    struct stat st {
    };
    // A dangling link fails with ENOENT and so counts as Missing. Other failures, such as a
    // directory that may not be searched, give Other, so an unreachable path is not taken for a
    // free name.
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? PathKind::Missing : PathKind::Other;
    }
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes, even if a sparse file's length is far larger.
    if (S_ISREG(st.st_mode)) {
        *allocated = static_cast<int64_t>(st.st_blocks) * 512;
        return PathKind::Regular;
    }
    if (S_ISDIR(st.st_mode)) {
        return PathKind::Directory;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return PathKind::Device;
    }
    return PathKind::Other; // a pipe or a socket
}

std::string DirOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "/a/b.img" gives "/a", but "/b.img" has its slash at 0 and would give an empty string.
    return slash == 0 ? "/" : path.substr(0, slash);
}

int64_t FreeBytes(const std::string &dir)
{
    struct statvfs vfs {
    };
    if (statvfs(dir.c_str(), &vfs) != 0) {
        return -1;
    }
    // Root may use the blocks the file system keeps back from others.
    const auto blocks = geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    return static_cast<int64_t>(blocks) * static_cast<int64_t>(vfs.f_frsize);
}

SizeFit FileSizeFits(const std::string &dir, int64_t bytes)
{
    std::string name = dir + "/.kivctl-size-probe.XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        return SizeFit::Unknown;
    }
    // Unlinked at once, the file lives only through fd, so nothing stays behind even if the
    // process dies here.
    unlink(name.c_str());
    SizeFit fit = SizeFit::Fits;
    if (ftruncate(fd, bytes) != 0) {
        fit = (errno == EFBIG || errno == EINVAL) ? SizeFit::TooLarge : SizeFit::Unknown;
    }
    close(fd);
    return fit;
}

} // namespace kivctl::os
