// SPDX-License-Identifier: Apache-2.0
// A file that is only ever appended to: every write lands at the file's end
// as it is then, also when other processes append to the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace plat
{

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

// Opens `utf8Path` for appending, creating it when it is missing. The handle
// is not inherited by child processes. Only a regular file is taken, and the
// open never waits (a FIFO without a reader would hold it for good; one with
// a reader could stop every write). On failure returns kNoFile and puts the
// reason, with the platform's error code where there is one, into *error.
FileHandle OpenAppendFile(const std::string &utf8Path, std::string *error);
// Writes all `len` bytes; false when the file takes no more.
bool AppendToFile(FileHandle f, const char *data, size_t len);
void CloseFile(FileHandle f);
// True when a write of up to kWritableNowBytes to `stream` would not wait:
// its output takes data now, or the write will fail at once. False when it
// would wait, as on a full pipe whose reader stopped.
bool StreamWritableNow(std::FILE *stream);
// Writes of this size or smaller go into a pipe that takes data at all
// without waiting (POSIX's PIPE_BUF on the systems the library runs on).
constexpr size_t kWritableNowBytes = 4096;

} // namespace plat
