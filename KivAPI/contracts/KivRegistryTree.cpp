// SPDX-License-Identifier: Apache-2.0
#include "KivRegistryTree.h"

#include "KivSettings.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivsettings::tree
{

std::string Root(bool *fromEnvironment)
{
    const char *root = std::getenv(kRegistryRootVariable);
    const bool fromEnv = root != nullptr && root[0] != '\0';
    if (fromEnvironment != nullptr) {
        *fromEnvironment = fromEnv;
    }
    return fromEnv ? root : kRegistryRootDefault;
}

bool IsSafeName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool KeyDir(const std::string &root, const char *subKey, std::string *dir)
{
    *dir = root + "/" + kLocalMachineDir;
    if (subKey == nullptr || subKey[0] == '\0') {
        return true;
    }
    const std::string rest(subKey);
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find('\\', start);
        const std::string part = rest.substr(start, end == std::string::npos ? end : end - start);
        if (!IsSafeName(part)) {
            dir->clear();
            return false;
        }
        *dir += "/" + part;
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string SettingsKeyDir(const std::string &root)
{
    return root + "/" + kLocalMachineDir + "/" + kKeyTreePath;
}

int CheckKeyDir(const std::string &dir, bool read, bool write)
{
    struct stat st {
    };
    if (stat(dir.c_str(), &st) != 0) {
        return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    const int mode = X_OK | (read ? R_OK : 0) | (write ? W_OK : 0);
    if (faccessat(AT_FDCWD, dir.c_str(), mode, AT_EACCESS) != 0) {
        return errno == ENOENT ? ENOENT : EACCES;
    }
    return 0;
}

int OpenValue(const std::string &path, ValueKind *kind, int *fd, uint64_t *size)
{
    *kind = ValueKind::Missing;
    *fd = -1;
    *size = 0;
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    }
    *size = static_cast<uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) {
        *kind = ValueKind::SubKey;
        return 0;
    }
    *kind = ValueKind::NotAValue;
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    // O_NONBLOCK: should a FIFO take the file's place after the check, the
    // open does not wait for a writer.
    const int opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ELOOP) {
            return 0;
        }
        *kind = errno == ENOENT ? ValueKind::Missing : ValueKind::NotAValue;
        return errno == ENOENT ? 0 : errno;
    }
    if (fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(opened);
        *kind = S_ISDIR(st.st_mode) ? ValueKind::SubKey : ValueKind::NotAValue;
        return 0;
    }
    *size = static_cast<uint64_t>(st.st_size);
    *kind = ValueKind::Opened;
    *fd = opened;
    return 0;
}

int ReadValue(int fd, uint8_t *buf, uint32_t cap, uint32_t *got, bool *more)
{
    *got = 0;
    while (*got < cap) {
        const ssize_t n = read(fd, buf + *got, cap - *got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            *more = false;
            return 0;
        }
        *got += static_cast<uint32_t>(n);
    }
    uint8_t extra = 0;
    ssize_t n = 0;
    do {
        n = read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    *more = n > 0;
    return 0;
}

namespace
{

int WriteAll(int fd, const uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int WriteValue(const std::string &dir, const std::string &name, const void *data, size_t size)
{
    if (!IsSafeName(name) || (data == nullptr && size > 0)) {
        return EINVAL;
    }
    std::string tmp = dir + "/.kivreg-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return errno;
    }
    int err = WriteAll(fd, static_cast<const uint8_t *>(data), size);
    // mkstemp makes the file 0600: a setting is for every user to read.
    if (err == 0 && fchmod(fd, 0644) != 0) {
        err = errno;
    }
    if (err == 0 && fdatasync(fd) != 0 && errno != EINVAL) {
        err = errno;
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    const std::string path = dir + "/" + name;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    // The rename itself lasts only once the directory is synced.
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        close(dirFd);
    }
    return 0;
}

int MakeKeyDirs(const std::string &dir)
{
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') {
            continue;
        }
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

} // namespace kivsettings::tree
