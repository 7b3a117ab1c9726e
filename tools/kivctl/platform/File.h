// SPDX-License-Identifier: Apache-2.0
// Files of the image, its map and its checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kivctl::os
{

class File
{
  public:
    File() = default;
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Opens for reading and writing, creating the file when it is missing.
    // A symbolic link at `path` is not followed: the open fails (see
    // LinkTarget), since writing through a link planted there would change
    // its target. Windows keeps its own rules for links.
    bool OpenWrite(const std::string &path, bool truncate, std::string *error);
    // Creates a file that must not exist yet: a file that appeared since it
    // was checked is never taken over, and a link there is not followed.
    bool CreateNew(const std::string &path, std::string *error);
    bool OpenRead(const std::string &path, std::string *error);
    // Creates a file of its own beside `target`, named after it, open for
    // reading and writing; *path gets its name. It is always a new file:
    // nothing already at a name it tries (a file, a link planted there) is
    // opened or followed.
    bool CreateTempBeside(const std::string &target, std::string *path, std::string *error);
    bool IsOpen() const { return m_handle != kNone; }
    bool WriteAt(int64_t offset, const void *data, size_t len, std::string *error);
    // Bytes read (fewer only at the end of the file), or -1.
    int64_t ReadAt(int64_t offset, void *data, size_t len, std::string *error);
    // Sets the length of a regular file; other files are left alone.
    bool Resize(int64_t size, std::string *error);
    int64_t Size(std::string *error);
    // The data written so far survive a crash once this returns true.
    bool Sync(std::string *error);
    void Close();
    // The last write or sync failed because the disk is full.
    bool DiskFull() const { return m_diskFull; }

  private:
    static constexpr intptr_t kNone = -1;
    intptr_t m_handle = kNone;
    bool m_diskFull = false;
};

// Opens `path` as a stream written from its start, created when missing, on
// the same rules for links as File::OpenWrite; nullptr on failure.
std::FILE *CreateStream(const std::string &path, std::string *error);
// True when `path` itself is a symbolic link; *target gets what it points
// at, as stored in the link.
bool LinkTarget(const std::string &path, std::string *target);
bool FileExists(const std::string &path);
bool RemoveFile(const std::string &path);
// Replaces `to` by `from` in one step.
bool RenameOver(const std::string &from, const std::string &to, std::string *error);
// The name File::CreateTempBeside tries with one random draw: `target` and
// a suffix of its own.
std::string TempNameBeside(const std::string &target, uint32_t random);

} // namespace kivctl::os
