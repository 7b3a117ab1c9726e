// SPDX-License-Identifier: Apache-2.0
#include "platform/Stdio.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace kivctl::os
{

FILE *OpenConsoleOut()
{
    fflush(stdout);
    const int fd = _dup(1);
    if (fd < 0) {
        // The caller can get stdout itself, so it must check for that before closing the result.
        return stdout;
    }
    FILE *f = _fdopen(fd, "w");
    if (f == nullptr) {
        _close(fd);
        return stdout;
    }
    return f;
}

bool IsTerminal(FILE *f)
{
    return _isatty(_fileno(f)) != 0;
}

int TerminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 80;
}

bool RedirectStdout(StdoutPipe *p, std::string *error)
{
    int fds[2];
    if (_pipe(fds, 1 << 20, _O_BINARY | _O_NOINHERIT) != 0) {
        *error = "cannot create a pipe for the trace";
        return false;
    }
    fflush(stdout);
    p->savedFd = _dup(1);
    if (p->savedFd < 0 || _dup2(fds[1], 1) != 0) {
        *error = "cannot redirect standard output";
        _close(fds[0]);
        _close(fds[1]);
        if (p->savedFd >= 0) {
            _close(p->savedFd);
            p->savedFd = -1;
        }
        return false;
    }
    // Fd 1 is now the only write end held here; RestoreStdout replaces it, which lets the reader
    // reach end of file.
    _close(fds[1]);
    // Code that writes to the standard output handle rather than to fd 1
    // lands in the pipe as well.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    p->readFd = fds[0];
    return true;
}

void RestoreStdout(StdoutPipe *p)
{
    if (p->savedFd < 0) {
        return;
    }
    // Buffered text still belongs to the pipe, so it goes out before fd 1 changes its target.
    fflush(stdout);
    _dup2(p->savedFd, 1);
    _close(p->savedFd);
    p->savedFd = -1;
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

int64_t ReadPipe(int fd, void *buf, size_t len)
{
    const int n = _read(fd, buf, static_cast<unsigned>(len > 0x40000000 ? 0x40000000 : len));
    return n < 0 ? -1 : n;
}

void ClosePipe(int fd)
{
    if (fd >= 0) {
        _close(fd);
    }
}

} // namespace kivctl::os
