// SPDX-License-Identifier: Apache-2.0
// What every benchmark program needs: the private-namespace check, clocks
// and CPU figures, the kernel's receive-buffer drop counter, UDP sockets on
// loopback, a loopback registry for the library and a kivsim child process.
// Figures are printed as "key=value" lines, which bench/run.sh gathers into
// its table.
#pragma once

#include "KivLoopbackRegistry.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivbench
{

// Exits the program when the network namespace has any interface but lo:
// the library broadcasts, and a broadcast must never leave this machine.
void RequirePrivateNetns(const char *program);

double NowS();        // monotonic seconds
double ThreadCpuS();  // CPU time of the calling thread
double ProcessCpuS(); // user + system time of the whole process
long PeakRssKiB();    // peak resident size of the process

// CPU seconds of each thread of this process, by thread id (from
// /proc/self/task; clock-tick resolution).
struct ThreadCpu {
    long tid = 0;
    double cpuS = 0;
};
std::vector<ThreadCpu> ThreadCpuTable();

// Datagrams the kernel dropped because a socket's receive buffer was full
// (the RcvbufErrors counter of the Udp line of /proc/net/snmp).
uint64_t UdpRcvbufErrors();

// A UDP socket bound to addr:port (port 0: any free one). With rcvbuf > 0
// it asks for that receive buffer (SO_RCVBUFFORCE first, as root) and
// stores in *got what the kernel really gave. Exits on failure.
int OpenUdp(const char *addr, uint16_t port, int rcvbuf = 0, int *got = nullptr);
uint16_t LocalPort(int fd);
// Receives time out after ms, so that no loop waits for ever.
void SetRecvTimeout(int fd, int ms);

// KIVAPI_REGISTRY_ROOT names a fresh tree whose adapter address is
// 127.0.0.1 while the object lives.
using kivsettings::LoopbackRegistry;

// kivsim as a child process, so that its CPU is not the host's. Its output
// (statistics at exit) goes to a temporary file.
class SimProcess
{
  public:
    SimProcess(const std::string &path, const std::vector<std::string> &args);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Waits until kivsim has printed one line per unit it runs (it does once
    // every socket is bound); false after `seconds`.
    bool WaitReady(int units, double seconds);
    // Ends the child (SIGTERM, then SIGKILL after a bound) and returns what
    // it printed.
    std::string Stop();

  private:
    pid_t m_pid = -1;
    std::string m_outPath;
};

// The kivsim program built beside the benchmarks.
std::string DefaultKivsimPath();

// "key=value" to standard output (or to the descriptor set by SetFigureFd).
void Figure(const char *key, double value);
void Figure(const char *key, const std::string &value);
void SetFigureFd(int fd);

// Standard output goes to `path` (the library's trace) from here on;
// figures still reach the original standard output.
void RedirectTrace(const std::string &path);

// Value of "--name" in argv, or def.
int64_t ArgInt(int argc, char **argv, const char *name, int64_t def);
std::string ArgStr(int argc, char **argv, const char *name, const std::string &def);

} // namespace kivbench
