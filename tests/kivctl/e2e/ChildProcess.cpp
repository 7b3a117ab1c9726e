#include "ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivctltest
{
namespace
{

bool Drain(int &fd, std::string *into)
{
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into->append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) {
        return true;
    }
    close(fd);
    fd = -1;
    return false;
}

} // namespace

Child::Child(const std::vector<std::string> &argv, const std::string &cwd, int stderrFd)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, stderrFd >= 0 ? stderrFd : err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
    if (stderrFd >= 0) {
        close(m_err);
        m_err = -1;
    }
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) {
        close(m_out);
    }
    if (m_err >= 0) {
        close(m_err);
    }
}

void Child::Signal(int sig)
{
    if (m_pid > 0) {
        kill(m_pid, sig);
    }
}

RunResult Child::Wait(int timeoutMs)
{
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_out >= 0 || m_err >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            r.timedOut = true;
            kill(m_pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        if (m_out >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            Drain(m_out, &r.out);
        }
        if (m_err >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            Drain(m_err, &r.err);
        }
    }
    int status = 0;
    struct rusage usage {
    };
    wait4(m_pid, &status, 0, &usage);
    r.maxRssKb = usage.ru_maxrss;
    m_pid = -1;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

RunResult RunKivctl(const std::vector<std::string> &args, const std::string &cwd, int timeoutMs)
{
    std::vector<std::string> argv = {KIVCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, cwd);
    return child.Wait(timeoutMs);
}

} // namespace kivctltest
