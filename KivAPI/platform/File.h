// A file that is only ever appended to: every write lands at the file's end
// as it is then, also when other processes append to the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat
{

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

// Opens `utf8Path` for appending, creating it when it is missing. The handle
// is not inherited by child processes. On failure returns kNoFile and puts
// the reason, with the platform's error code, into *error.
FileHandle OpenAppendFile(const std::string &utf8Path, std::string *error);
// Writes all `len` bytes; false when the file takes no more.
bool AppendToFile(FileHandle f, const char *data, size_t len);
void CloseFile(FileHandle f);

} // namespace plat
