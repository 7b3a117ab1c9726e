// SPDX-License-Identifier: Apache-2.0
#include "platform/File.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat
{

FileHandle OpenAppendFile(const std::string &utf8Path, std::string *error)
{
    static const char kNotRegular[] = "it is not a regular file";
    // A FIFO is told apart before the open, whose failure without a reader
    // (ENXIO) would name something else; the check after it holds against a
    // name swapped meanwhile.
    struct stat st {
    };
    if (::stat(utf8Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = kNotRegular;
        return kNoFile;
    }
    // 0666 before the umask, as any file the user's programs create.
    const int fd =
        ::open(utf8Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        *error = std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
        return kNoFile;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = kNotRegular;
        return kNoFile;
    }
    return fd;
}

bool AppendToFile(FileHandle f, const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = ::write(static_cast<int>(f), data, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void CloseFile(FileHandle f)
{
    if (f != kNoFile) {
        ::close(static_cast<int>(f));
    }
}

bool StreamWritableNow(std::FILE *stream)
{
    pollfd p{};
    p.fd = ::fileno(stream);
    p.events = POLLOUT;
    for (;;) {
        const int n = ::poll(&p, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An error, a closed reader or no descriptor: the write fails at once.
        return n != 0;
    }
}

} // namespace plat
