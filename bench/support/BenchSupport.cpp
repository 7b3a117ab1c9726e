// SPDX-License-Identifier: Apache-2.0
#include "BenchSupport.h"

#include "KivPrivateNet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kivbench
{

namespace
{

int g_figureFd = STDOUT_FILENO;

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(2);
}

double TimespecS(const timespec &ts)
{
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

void RequirePrivateNetns(const char *program)
{
    const std::string names = kivsettings::InterfaceNames();
    if (names != "lo") {
        std::fprintf(stderr,
                     "%s: refusing to send: run me in a private network namespace with loopback "
                     "only (bench/run.sh does), but I see: %s\n",
                     program, names.c_str());
        std::exit(2);
    }
}

double NowS()
{
    using namespace std::chrono;
    // The clock's starting point is arbitrary, so only differences between two readings mean
    // anything.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double ThreadCpuS()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return TimespecS(ts);
}

double ProcessCpuS()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return TimespecS(ts);
}

long PeakRssKiB()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

std::vector<ThreadCpu> ThreadCpuTable()
{
    std::vector<ThreadCpu> table;
    const double tick = double(sysconf(_SC_CLK_TCK));
    // A thread may end between the listing and the read; its text then comes back empty, has no
    // parenthesis and is skipped below.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // The name may itself hold spaces or parentheses, hence the search for the last one.
        // Skipping ") " makes the first word read field 3, which is where the loop starts
        // counting.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0;
        double stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) {
                utime = std::strtod(field.c_str(), nullptr);
            } else if (i == 15) {
                stime = std::strtod(field.c_str(), nullptr);
            }
        }
        // Ticks become seconds here: at 100 ticks a second, utime 200 and stime 50 give 2.5.
        table.push_back(
            {std::strtol(entry.path().filename().c_str(), nullptr, 10), (utime + stime) / tick});
    }
    return table;
}

uint64_t UdpRcvbufErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string header;
    std::string line;
    // Two "Udp:" lines: the names, then the values.
    while (std::getline(snmp, line)) {
        // The colon is part of the match, so "UdpLite:" lines are passed over.
        if (line.rfind("Udp:", 0) != 0) {
            continue;
        }
        if (header.empty()) {
            header = line;
            continue;
        }
        std::istringstream names(header);
        std::istringstream values(line);
        std::string name;
        std::string value;
        // Both lines begin with the word "Udp:", so reading them in step keeps each name beside
        // its own value.
        while (names >> name && values >> value) {
            if (name == "RcvbufErrors") {
                return std::strtoull(value.c_str(), nullptr, 10);
            }
        }
    }
    return 0;
}

int OpenUdp(const char *addr, uint16_t port, int rcvbuf, int *got)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Die(std::string("socket: ") + std::strerror(errno));
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The forced option may exceed the system limit but needs privilege; when it is refused, the
    // plain request is made, which the kernel caps at that limit.
    if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    if (got != nullptr) {
        socklen_t len = sizeof *got;
        // Linux reports twice the size it was asked for, to cover its own bookkeeping: a granted
        // 65536 reads back as 131072.
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, got, &len);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        Die(std::string("bind ") + addr + ": " + std::strerror(errno));
    }
    return fd;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

void SetRecvTimeout(int fd, int ms)
{
    // 1500 ms becomes 1 s and 500000 µs. Zero would mean no timeout at all.
    timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SimProcess::SimProcess(const std::string &path, const std::vector<std::string> &args)
{
    char tmpl[] = "/tmp/kivbench-sim-XXXXXX";
    const int out = mkstemp(tmpl);
    if (out < 0) {
        Die("mkstemp failed");
    }
    m_outPath = tmpl;
    // These strings own the text that argv points into; they must stay unchanged until the spawn
    // has returned.
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(all.size() + 1);
    for (std::string &a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    // The error comes back as the return value, not in errno. The path is not looked up in PATH,
    // so a bare name is taken from the working directory.
    const int rc = posix_spawn(&m_pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    if (rc != 0) {
        Die("cannot start " + path + ": " + std::strerror(rc));
    }
}

SimProcess::~SimProcess()
{
    // The child is ended first, so nothing is still writing when its output file is removed.
    Stop();
    std::remove(m_outPath.c_str());
}

bool SimProcess::WaitReady(int units, double seconds)
{
    const double end = NowS() + seconds;
    do {
        // The file is reopened and counted from the start on every turn, so lines are not counted
        // twice. The test comes after the body, so even a bound of 0 seconds gets one look.
        std::ifstream in(m_outPath);
        std::string line;
        int listed = 0;
        while (std::getline(in, line)) {
            listed += line.rfind("kivsim: unit ", 0) == 0 ? 1 : 0;
        }
        if (listed >= units) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (NowS() < end);
    return false;
}

std::string SimProcess::Stop()
{
    // The guard makes a second call harmless: it only reads the output again. It also matters
    // because kill with a pid of -1 would signal every process it may reach.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // kivsim stops within a few of its 50 ms turns; 5 s is the bound.
        for (int i = 0; i < 500 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Zero means the child still runs after 500 waits of 10 ms. If the loop already reaped it,
        // this call returns -1 and no SIGKILL is sent.
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    std::ifstream in(m_outPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string DefaultKivsimPath()
{
#ifdef KIVBENCH_KIVSIM_PATH
    return KIVBENCH_KIVSIM_PATH;
#else
    return "kivsim";
#endif
}

void SetFigureFd(int fd)
{
    g_figureFd = fd;
}

void Figure(const char *key, const std::string &value)
{
    const std::string line = std::string(key) + "=" + value + "\n";
    // Writing straight to the descriptor bypasses stdio, so a figure does not wait in the buffer
    // that trace text may share.
    if (write(g_figureFd, line.data(), line.size()) < 0) {
        std::perror("bench: figure");
    }
}

void Figure(const char *key, double value)
{
    char text[64];
    // Counts print whole; measured figures with four significant digits.
    if (value == double(int64_t(value)) && std::abs(value) < 1e15) {
        // 12.0 prints as "12", while 0.123456 takes the other branch and prints as "0.1235".
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    } else {
        std::snprintf(text, sizeof text, "%.4g", value);
    }
    Figure(key, std::string(text));
}

void RedirectTrace(const std::string &path)
{
    // Text still buffered belongs to the old output; without the flush it would end up in the
    // trace file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || fd < 0) {
        Die("cannot redirect the trace to " + path);
    }
    // Replacing the descriptor itself, not just the stdio stream, catches everything the process
    // writes to standard output.
    dup2(fd, STDOUT_FILENO);
    close(fd);
    SetFigureFd(saved);
}

int64_t ArgInt(int argc, char **argv, const char *name, int64_t def)
{
    const std::string s = ArgStr(argc, argv, name, "");
    // Base 0 accepts 0x10 as 16 and reads 010 as octal 8. Text that is not a number gives 0, not
    // def.
    return s.empty() ? def : std::strtoll(s.c_str(), nullptr, 0);
}

std::string ArgStr(int argc, char **argv, const char *name, const std::string &def)
{
    // The first match wins. A name in last place has no value after it, so the loop stops before
    // it and def is returned.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return def;
}

} // namespace kivbench
