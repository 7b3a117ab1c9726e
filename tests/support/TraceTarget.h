// SPDX-License-Identifier: Apache-2.0
// For the tests of where the trace goes: the trace's environment variable
// set for one test, a temporary directory for trace files, and the process's
// standard output and error caught in files.
#pragma once

#include <optional>
#include <string>

namespace kivtest
{

// KIVAPI_TRACE set to `value` (unset for nullopt) while the object lives;
// the trace's state is forgotten on both ends, so that it is read anew.
class TraceVariable
{
  public:
    explicit TraceVariable(const std::optional<std::string> &value);
    ~TraceVariable();
    void Set(const std::optional<std::string> &value);

  private:
    std::optional<std::string> m_old;
};

// A fresh directory, removed with everything in it.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    const std::string &Root() const { return m_dir; }
    std::string Path(const std::string &name) const { return m_dir + "/" + name; }

  private:
    std::string m_dir;
};

// Descriptors 1 and 2 go to files while the object lives.
class StdStreams
{
  public:
    StdStreams();
    ~StdStreams();
    std::string Out() const;
    std::string Err() const;

  private:
    int m_file[2] = {-1, -1};
    int m_saved[2] = {-1, -1};
};

// The whole content of a file, or nullopt when it does not exist.
std::optional<std::string> FileText(const std::string &path);

} // namespace kivtest
