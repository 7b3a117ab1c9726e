// SPDX-License-Identifier: Apache-2.0
// A directory tree that the test process can read but not write, as a host
// run by a user without the right to change the setting sees the registry.
// The tests run as root of their user namespace, whom no permission bit
// stops; a read-only bind mount does, in a mount namespace of the calling
// thread's own (nothing outside the test sees it).
#pragma once

#include <string>

namespace kivtest
{

class ReadOnlyView
{
  public:
    // Makes `dir` read-only for the calling thread and for the threads and
    // processes it starts from now on. Fails the current test when it
    // cannot.
    explicit ReadOnlyView(const std::string &dir);
    ~ReadOnlyView(); // writable again
    ReadOnlyView(const ReadOnlyView &) = delete;
    ReadOnlyView &operator=(const ReadOnlyView &) = delete;

  private:
    std::string m_dir;
    bool m_mounted = false;
};

} // namespace kivtest
