// SPDX-License-Identifier: Apache-2.0
// Runs kivctl as a child process, capturing its standard output and error,
// always bounded in time.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kivctltest
{

struct RunResult {
    int exitCode = -1; // 128 + signal when it was killed
    std::string out;
    std::string err;
    bool timedOut = false;
    long maxRssKb = 0; // the child's own peak resident memory (its VmHWM), in KiB
};

class Child
{
  public:
    // Starts `argv` (argv[0] is the program) in directory `cwd`. With
    // stderrFd, standard error goes there (a terminal) and is not captured.
    Child(const std::vector<std::string> &argv, const std::string &cwd, int stderrFd = -1);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void Signal(int sig);
    // Reads the output and waits for the end; kills the child after timeoutMs.
    RunResult Wait(int timeoutMs);

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

// kivctl with these arguments, in `cwd`.
RunResult RunKivctl(const std::vector<std::string> &args, const std::string &cwd,
                    int timeoutMs = 60000);

} // namespace kivctltest
