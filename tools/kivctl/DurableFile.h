// SPDX-License-Identifier: Apache-2.0
// Small files that must never be seen half-written (the map, the checksum):
// written to a temporary file, synced, then renamed over the old one.
#pragma once

#include <string>

namespace kivctl
{

bool WriteFileDurably(const std::string &path, const std::string &content, std::string *error);
// The whole content of a small file; false when it cannot be read.
bool ReadSmallFile(const std::string &path, std::string *content, std::string *error);
// Outputs that kivctl opens in place (the image, the trace file) are never
// opened through a symbolic link, which someone else may have planted. For a
// link at `path`, the message that refuses it, naming the link's target;
// empty when `path` is no link.
std::string LinkRefusal(const std::string &path, const std::string &what);
// The message for an output that could not be opened: LinkRefusal's, or
// "cannot write PATH: ERROR".
std::string CannotWrite(const std::string &path, const std::string &what, const std::string &error);

} // namespace kivctl
