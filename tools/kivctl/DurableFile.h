// Small files that must never be seen half-written (the map, the checksum):
// written to a temporary file, synced, then renamed over the old one.
#pragma once

#include <string>

namespace kivctl
{

bool WriteFileDurably(const std::string &path, const std::string &content, std::string *error);
// The whole content of a small file; false when it cannot be read.
bool ReadSmallFile(const std::string &path, std::string *content, std::string *error);

} // namespace kivctl
