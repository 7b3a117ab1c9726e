// SPDX-License-Identifier: Apache-2.0
#include "platform/Stdio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kivctl::os
{

FILE *OpenConsoleOut()
{
    // The duplicate gets number 3 or higher, so it cannot land on a standard descriptor that
    // happens to be closed. It keeps its target when fd 1 is later redirected.
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        return stdout;
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return stdout;
    }
    return f;
}

bool IsTerminal(FILE *f)
{
    return isatty(fileno(f)) == 1;
}

int TerminalColumns()
{
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    const char *env = std::getenv("COLUMNS");
    const int columns = env != nullptr ? std::atoi(env) : 0;
    // An unset or non-numeric COLUMNS comes out as 0 and falls back to 80.
    return columns > 0 ? columns : 80;
}

bool RedirectStdout(StdoutPipe *p, std::string *error)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // A roomy pipe, so that a slow moment of the reader never holds up the
    // library's receive thread in its trace call.
    (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    p->savedFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (p->savedFd < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        *error = std::string("dup2: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        if (p->savedFd >= 0) {
            close(p->savedFd);
            p->savedFd = -1;
        }
        return false;
    }
    // fd 1 now holds the write side. This extra descriptor would keep the pipe open after
    // RestoreStdout, and the reader would never see its end.
    close(fds[1]);
    p->readFd = fds[0];
    return true;
}

void RestoreStdout(StdoutPipe *p)
{
    // savedFd is -1 before a redirect and after a restore, so a repeated call does nothing.
    if (p->savedFd < 0) {
        return;
    }
    // Flushed while fd 1 is still the pipe; otherwise buffered trace would come out on the real
    // standard output.
    fflush(stdout);
    dup2(p->savedFd, STDOUT_FILENO);
    close(p->savedFd);
    p->savedFd = -1;
}

int64_t ReadPipe(int fd, void *buf, size_t len)
{
    for (;;) {
        const ssize_t n = read(fd, buf, len);
        if (n >= 0) {
            return n;
        }
        // The signal handlers are installed without SA_RESTART, so a signal can interrupt a
        // waiting read, which is then simply repeated.
        if (errno != EINTR) {
            return -1;
        }
    }
}

void ClosePipe(int fd)
{
    if (fd >= 0) {
        close(fd);
    }
}

} // namespace kivctl::os
