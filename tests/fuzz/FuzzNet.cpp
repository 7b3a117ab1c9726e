// SPDX-License-Identifier: Apache-2.0
#include "FuzzNet.h"

#include "KivPrivateNet.h"
#include "KivRegistryTree.h"
#include "KivSettings.h"
#include "trace/Trace.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivfuzz
{

// Gives fuzz targets that use sockets their setup and measuring tools: a check that lo is the only
// interface, a fresh registry tree, a counter fed by the trace sink, a loopback UDP peer, and
// counts of descriptors and threads. Nothing here calls the check, so a target has to do so itself
// before it opens a Peer. The key directory from MakeRegistryRoot is what WriteAdapterValue takes.
// TraceCounter's sink and its waiters share the counts under one mutex.
void RequireLoopbackOnly()
{
    const std::string names = kivsettings::InterfaceNames();
    if (names != "lo") {
        std::fprintf(stderr,
                     "refusing to open sockets: run in a private network namespace with "
                     "loopback only (tests/netns-run.sh); interfaces seen: %s\n",
                     names.c_str());
        std::abort();
    }
}

std::string MakeRegistryRoot()
{
    std::string root = (std::filesystem::temp_directory_path() / "kivfuzz-reg.XXXXXX").string();
    // mkdtemp writes the real name over the Xs in place, so root is right for the lines below. The
    // directory is not removed here.
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    setenv(kivsettings::kRegistryRootVariable, root.c_str(), 1);
    std::string key = kivsettings::tree::SettingsKeyDir(root);
    std::filesystem::create_directories(key);
    return key;
}

void WriteAdapterValue(const std::string &keyDir, const std::string &bytes)
{
    std::ofstream out(keyDir + "/" + kivsettings::kAdapterValue,
                      std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TraceCounter::TraceCounter(std::vector<std::string> pieces)
{
    for (std::string &p : pieces)
        m_counts.emplace_back(std::move(p), 0);
    // The counts are complete before the sink goes in, since a traced call may come from another
    // thread at once.
    TraceSetSink(&TraceCounter::Sink, this);
}

TraceCounter::~TraceCounter()
{
    TraceSetSink(nullptr, nullptr);
}

void TraceCounter::Sink(const char *text, size_t len, void *ctx)
{
    auto *self = static_cast<TraceCounter *>(ctx);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    for (auto &[piece, n] : self->m_counts) {
        // Whole pieces only: with "ab" to count, "abc" adds nothing.
        if (piece.size() == len && piece.compare(0, len, text, len) == 0) {
            ++n;
            self->m_changed.notify_all();
        }
    }
}

uint64_t TraceCounter::Count(const std::string &piece)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &[p, n] : m_counts)
        if (p == piece)
            return n;
    std::fprintf(stderr, "trace counter: asked for a piece it does not count\n");
    std::abort();
}

bool TraceCounter::WaitFor(const std::string &piece, uint64_t n, int timeoutMs)
{
    // Aborts on an unknown piece instead of waiting in vain. It has to come before the lock,
    // because Count takes the same mutex.
    Count(piece);
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto &[p, c] : m_counts)
            if (p == piece)
                return c >= n;
        return false;
    });
}

Peer::Peer(uint8_t last, uint16_t port)
{
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return;
    const int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7F000000u | last);
    if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(m_fd);
        // Bound reports a failed bind through the -1, and the destructor then has nothing to
        // close.
        m_fd = -1;
    }
}

Peer::~Peer()
{
    if (m_fd >= 0)
        close(m_fd);
}

// Tries again after any failed send, whatever the cause; 1000 tries with 100 microseconds of sleep
// after each take at least 0.1 s before false.
bool Peer::SendTo(uint16_t port, const uint8_t *data, size_t len) const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A full send buffer clears within moments on loopback: try a bounded
    // number of times.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (sendto(m_fd, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
            static_cast<ssize_t>(len))
            return true;
        usleep(100);
    }
    return false;
}

int Peer::Drain() const
{
    uint8_t buf[2048];
    int n = 0;
    // The socket is non-blocking, so recv returns -1 when nothing waits. An empty datagram returns
    // 0 and is counted.
    while (recv(m_fd, buf, sizeof buf, 0) >= 0 && n < 1000000)
        ++n;
    return n;
}

namespace
{

int CountEntries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}

} // namespace

int CountOpenDescriptors()
{
    return CountEntries("/proc/self/fd") - 1; // less the listing's own
}

// Linux lists one entry per thread here; -1 means the directory could not be opened.
int CountThreads()
{
    return CountEntries("/proc/self/task");
}

} // namespace kivfuzz
