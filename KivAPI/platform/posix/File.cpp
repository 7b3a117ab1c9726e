#include "platform/File.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace plat
{

FileHandle OpenAppendFile(const std::string &utf8Path, std::string *error)
{
    // 0666 before the umask, as any file the user's programs create.
    const int fd = ::open(utf8Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        *error = std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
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

} // namespace plat
