// SPDX-License-Identifier: Apache-2.0
#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivctltest
{
namespace
{

// Makes a single read, which may block unless poll has reported the descriptor first. End of file
// or a real error closes it and sets it to -1, which is what ends the loop in Wait; an interrupted
// read leaves it open for the next round.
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

// The peak resident memory of the process's own address space (VmHWM), in
// KiB; 0 once it has none. The rusage's ru_maxrss is no measure of the
// child: posix_spawn runs it in the test's address space until its exec, and
// Linux keeps the larger of that space's peak and its own, so it would report
// the test process's peak whenever that is the larger.
long PeakRssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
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
    long peakKb = 0;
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
        // Woken every few milliseconds to follow the child's peak memory.
        const int waitMs = static_cast<int>(std::min<long long>(left, 10));
        if (poll(fds, 2, waitMs) < 0 && errno != EINTR) {
            break;
        }
        peakKb = std::max(peakKb, PeakRssKb(m_pid));
        if (m_out >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            Drain(m_out, &r.out);
        }
        if (m_err >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            Drain(m_err, &r.err);
        }
    }
    peakKb = std::max(peakKb, PeakRssKb(m_pid));
    int status = 0;
    struct rusage usage {
    };
    wait4(m_pid, &status, 0, &usage);
    // A child too short-lived to be sampled: the rusage, an upper bound.
    r.maxRssKb = peakKb > 0 ? peakKb : usage.ru_maxrss;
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
