// SPDX-License-Identifier: Apache-2.0
// An image file, read-only, read at any offset from any thread: the OS's
// part of Image (posix/ImageFile.cpp, win32/ImageFile.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace kivsim
{

// A handle, or -1. On failure *error says why.
int OpenImageFile(const std::string &path, int64_t *sizeBytes, std::string *error);
// Reads up to len bytes at offset; the count read, 0 at the end, -1 on error.
int64_t ReadImageFile(int fd, int64_t offset, uint8_t *out, int64_t len);
void CloseImageFile(int fd);

} // namespace kivsim
