// SPDX-License-Identifier: Apache-2.0
#include "platform/File.h"

#include "platform/Disk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kivctl::os
{
namespace
{

// Must run before any other call can change errno. It returns false so that a caller can fail in
// one statement.
bool Fail(std::string *error)
{
    *error = std::strerror(errno);
    return false;
}

} // namespace

bool File::OpenWrite(const std::string &path, bool truncate, std::string *error)
{
    // Closing first lets one File be opened again without leaking its descriptor; if the open
    // fails, the object stays closed.
    Close();
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return Fail(error);
    }
    m_handle = fd;
    return true;
}

bool File::CreateNew(const std::string &path, std::string *error)
{
    Close();
    // O_CREAT with O_EXCL checks and creates in one step, so a name already taken fails with
    // EEXIST.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Fail(error);
    }
    m_handle = fd;
    return true;
}

bool File::CreateTempBeside(const std::string &target, std::string *path, std::string *error)
{
    Close();
    // Like mkstemp, but the file gets the mode (0644 less the umask) that
    // the file it replaces would have had.
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For "disk.img" and the draw 0x1a2b the name is "disk.img.00001a2b.tmp". It shares the
        // target's directory because rename cannot cross file systems.
        const std::string name = TempNameBeside(target, rd());
        const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            m_handle = fd;
            *path = name;
            return true;
        }
        // Only a taken name is worth another draw; a missing directory or a denied permission
        // would fail the same way each time.
        if (errno != EEXIST) {
            return Fail(error);
        }
    }
    return Fail(error);
}

bool File::OpenRead(const std::string &path, std::string *error)
{
    Close();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Fail(error);
    }
    m_handle = fd;
    return true;
}

bool File::WriteAt(int64_t offset, const void *data, size_t len, std::string *error)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // pwrite may take less than asked, so the loop goes on from there: if 1000 of 4096 bytes
        // at offset 8192 are taken, the next call writes 3096 at 9192.
        const ssize_t n = pwrite(static_cast<int>(m_handle), p, len, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // An exhausted quota counts as a full disk. A later failure of another kind clears the
            // flag again.
            m_diskFull = errno == ENOSPC || errno == EDQUOT;
            return Fail(error);
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

int64_t File::ReadAt(int64_t offset, void *data, size_t len, std::string *error)
{
    char *p = static_cast<char *>(data);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = pread(static_cast<int>(m_handle), p + done, len - done,
                                offset + static_cast<int64_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(error);
            return -1;
        }
        // End of file ends the loop with a short count: 4096 bytes asked at offset 1000 of a
        // 3000-byte file give 2000.
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

bool File::Resize(int64_t size, std::string *error)
{
    struct stat st {
    };
    if (fstat(static_cast<int>(m_handle), &st) != 0) {
        return Fail(error);
    }
    // A device has no length to set, so it counts as success. For a regular file, growth leaves a
    // hole that reads as zeros.
    if (!S_ISREG(st.st_mode) || st.st_size == size) {
        return true;
    }
    return ftruncate(static_cast<int>(m_handle), size) == 0 || Fail(error);
}

int64_t File::Size(std::string *error)
{
    struct stat st {
    };
    if (fstat(static_cast<int>(m_handle), &st) != 0) {
        Fail(error);
        return -1;
    }
    return st.st_size;
}

bool File::Sync(std::string *error)
{
    // fdatasync also flushes the metadata needed to read the data back, such as a new length, but
    // not the timestamps.
    if (fdatasync(static_cast<int>(m_handle)) == 0 || errno == EINVAL) {
        return true; // EINVAL: a pipe or device that cannot be synced
    }
    m_diskFull = errno == ENOSPC || errno == EDQUOT;
    return Fail(error);
}

void File::Close()
{
    // Resetting the handle makes Close repeatable, which the destructor and every open rely on.
    if (m_handle != kNone) {
        close(static_cast<int>(m_handle));
        m_handle = kNone;
    }
}

std::FILE *CreateStream(const std::string &path, std::string *error)
{
    // 0666 before the umask, as fopen gives.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        Fail(error);
        return nullptr;
    }
    std::FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        // The error text is taken before close, which could overwrite errno.
        Fail(error);
        close(fd);
    }
    return f;
}

bool LinkTarget(const std::string &path, std::string *target)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return false;
    }
    // Some file systems report a link's length as 0, hence the fallback of 255. A link of 9 bytes
    // gets a buffer of 10.
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    // readlink adds no terminator, so its count sets the length; if it fails, the target is empty.
    target->assign(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

bool FileExists(const std::string &path)
{
    struct stat st {
    };
    // stat follows links, so a dangling link counts as missing here although LinkTarget still
    // finds it.
    return stat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string &path)
{
    return unlink(path.c_str()) == 0;
}

bool RenameOver(const std::string &from, const std::string &to, std::string *error)
{
    if (rename(from.c_str(), to.c_str()) != 0) {
        return Fail(error);
    }
    // The rename itself is durable only once the directory is synced.
    const int dir = open(DirOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the rename has already happened, so a directory that cannot be opened or synced
    // does not make it a failure.
    if (dir >= 0) {
        (void)fsync(dir);
        close(dir);
    }
    return true;
}

} // namespace kivctl::os
