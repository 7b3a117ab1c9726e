// SPDX-License-Identifier: Apache-2.0
#include "ImageFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivsim
{

int OpenImageFile(const std::string &path, int64_t *sizeBytes, std::string *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *error = "cannot open image " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    *sizeBytes = static_cast<int64_t>(st.st_size);
    return fd;
}

int64_t ReadImageFile(int fd, int64_t offset, uint8_t *out, int64_t len)
{
    return ::pread(fd, out, static_cast<size_t>(len), offset);
}

void CloseImageFile(int fd)
{
    ::close(fd);
}

} // namespace kivsim
