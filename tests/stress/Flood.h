// SPDX-License-Identifier: Apache-2.0
// Floods for the stress suite: a thread of ours that sends datagrams to the
// library's port at a given rate or as fast as loopback takes them, bounded
// in count and in time, from 127.x addresses only, through a raw socket that
// writes their source (the namespace's root may open one). Kinds:
//   Announcements  from a new address each (127.1.0.0 and up): the
//                  registry fills to its cap, the rest must cost little
//   Strays         from the selected unit's address: wrong source port, bad
//                  signature, type 11, and stream-driver datagrams from
//                  foreign addresses
//   Status         busy status reports (0 and 3) from the selected unit
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace stress
{

enum class FloodKind { Announcements, Strays, Status };

class Flood
{
  public:
    // `unitAddr`: the selected unit (dotted); `hostPort`: the library's port;
    // `perSecond`: the rate, 0 for as fast as loopback takes them.
    Flood(FloodKind kind, const std::string &unitAddr, uint16_t hostPort, int64_t maxDatagrams,
          int64_t maxMs, int64_t perSecond = 0);
    ~Flood();
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    void Stop();
    uint64_t Sent() const { return m_sent.load(); }
    // Waits until at least n datagrams went out (false after timeoutMs).
    bool WaitForSent(uint64_t n, int timeoutMs) const;

  private:
    void Run();

    const FloodKind m_kind;
    const uint32_t m_unitAddr; // host order
    const uint16_t m_hostPort;
    const int64_t m_maxDatagrams;
    const int64_t m_maxMs;
    const int64_t m_perSecond;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_sent{0};
    std::thread m_thread;
};

// While it lives, standard output (where the library writes its trace) goes
// nowhere: a flood of trace lines would swamp the test log.
class QuietTrace
{
  public:
    QuietTrace();
    ~QuietTrace();
    QuietTrace(const QuietTrace &) = delete;
    QuietTrace &operator=(const QuietTrace &) = delete;

  private:
    int m_saved = -1;
};

} // namespace stress
