// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets that open real sockets share: the network rule (a
// private namespace with loopback only, or the target refuses to run), a
// registry tree of their own that binds the library to 127.0.0.1, a trace
// sink that counts the lines a target waits for, and a plain UDP socket that
// plays a unit. Nothing is sent outside 127.0.0.0/8.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kivfuzz
{

// Aborts unless the only network interface is lo.
void RequireLoopbackOnly();

// Points KIVAPI_REGISTRY_ROOT at a fresh directory for the process's life;
// returns the key directory of the adapter setting (created).
std::string MakeRegistryRoot();
// Writes the adapter setting's raw bytes.
void WriteAdapterValue(const std::string &keyDir, const std::string &bytes);

// The library's trace, counted by whole call: each trace call is one piece.
// The pieces to count are named at the start, before anything is traced.
class TraceCounter
{
  public:
    // Installs itself as the trace sink; everything else is dropped.
    explicit TraceCounter(std::vector<std::string> pieces = {});
    ~TraceCounter();
    TraceCounter(const TraceCounter &) = delete;
    TraceCounter &operator=(const TraceCounter &) = delete;

    uint64_t Count(const std::string &piece);
    // Waits until Count(piece) reaches n; false after timeoutMs.
    bool WaitFor(const std::string &piece, uint64_t n, int timeoutMs);

  private:
    static void Sink(const char *text, size_t len, void *ctx);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, uint64_t>> m_counts;
};

// A UDP socket bound to 127.0.0.x:port.
class Peer
{
  public:
    Peer(uint8_t last, uint16_t port);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    bool Bound() const { return m_fd >= 0; }
    bool SendTo(uint16_t port, const uint8_t *data, size_t len) const; // to 127.0.0.1
    // Throws away everything waiting to be received; returns the count.
    int Drain() const;

  private:
    int m_fd = -1;
};

int CountOpenDescriptors();
int CountThreads();

} // namespace kivfuzz
