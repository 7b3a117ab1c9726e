// SPDX-License-Identifier: Apache-2.0
// What kivctl must know about a path and its file system before it writes
// an image there: every check runs before the file is opened for writing,
// so a refused read leaves the user's files exactly as they were.
#pragma once

#include <cstdint>
#include <string>

namespace kivctl::os
{

enum class PathKind { Missing, Regular, Directory, Device, Other };

// What `path` names (links followed). *allocated gets the bytes a regular
// file occupies on its disk (0 otherwise).
PathKind KindOf(const std::string &path, int64_t *allocated);

// The directory that holds `path` ("." for a bare name).
std::string DirOf(const std::string &path);

// Bytes this process may still write to the file system holding `dir`; -1
// when that cannot be told.
int64_t FreeBytes(const std::string &dir);

enum class SizeFit { Fits, TooLarge, Unknown };
// Whether the file system holding `dir` takes a file of `bytes`. Asked of
// the file system itself where it can be: a sparse scratch file of that
// length is made and removed again, which costs no space.
SizeFit FileSizeFits(const std::string &dir, int64_t bytes);

} // namespace kivctl::os
