// SPDX-License-Identifier: Apache-2.0
// Standard output on a pipe full to the brim, as when the reader of a host's
// output stops: fd 1 is the pipe while the object lives and gets its old
// target back afterwards.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kivtest
{

class FullPipeOnStdout
{
  public:
    FullPipeOnStdout()
    {
        std::fflush(stdout);
        if (::pipe(m_fds) != 0) {
            return;
        }
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(m_fds[1], F_SETFL, O_NONBLOCK);
        const char byte = 'x';
        while (::write(m_fds[1], &byte, 1) == 1) {
        }
        ::fcntl(m_fds[1], F_SETFL, 0); // a host's standard output waits when full
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_fds[1], STDOUT_FILENO);
    }
    ~FullPipeOnStdout()
    {
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    FullPipeOnStdout(const FullPipeOnStdout &) = delete;
    FullPipeOnStdout &operator=(const FullPipeOnStdout &) = delete;
    bool Ok() const { return m_saved >= 0; }
    // Everything in the pipe; the reader takes data again.
    std::string Drain()
    {
        std::string got;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(m_fds[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
};

} // namespace kivtest
