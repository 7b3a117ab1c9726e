// Tests of KivAPI.dll under Wine. They use the library through KivAPI.h and
// its import library only, as a Windows host does, against Linux kivsim units
// that run-wine-tests.sh starts in the same private network namespace. The
// adapter address is 127.0.0.1 in Wine's registry (the script sets it); the
// tests of the registry rules change it and put it back.
#pragma once

#include "KivAPI.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>
#include <winsock2.h> // before windows.h

namespace winetest
{

// The units that run-wine-tests.sh starts, told apart by their ZEK so that a
// test finds its unit whatever order the announcements came in.
constexpr uint32_t kZekTrio = 0x100;  // 127.0.0.2 to .4 (ZEK 100 to 102); summary 1:100 2:50 9:2^40
constexpr uint32_t kZekLossy = 0x200; // 127.0.0.10: drops, duplicates and reorders data datagrams
constexpr uint32_t kZekMute = 0x300;  // 127.0.0.11: announces itself, drops every other answer
constexpr uint32_t kZekSlow = 0x400;  // 127.0.0.12: streams at 2 MB/s
constexpr int kUnitCount = 6;

inline int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

inline void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Collects what the process writes to the C runtime's standard output (the
// DLL shares the program's msvcrt, so its trace lands here too) while the
// object lives.
class TraceCapture
{
  public:
    TraceCapture();
    ~TraceCapture();
    void Stop();
    // Everything written so far; Text and Count first wait until the reader
    // has taken it all from the pipe.
    std::string Text();
    int Count(const std::string &piece);
    // Waits, at most timeoutMs, until `piece` occurs at least n times.
    bool WaitFor(const std::string &piece, int timeoutMs, int n = 1) const;
    // The local port from the last "Listening on UDP Port" line, or 0.
    int LastPort();

  private:
    void Sync();
    int CountNow(const std::string &piece) const;

    int m_fds[2] = {-1, -1};
    int m_syncs = 0;
    int m_saved = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_text;
};

// True when the program runs under Wine rather than on Windows.
bool UnderWine();

// Sends an empty UDP datagram to address:port; the library traces every
// empty datagram it receives, whoever sent it.
void SendEmptyDatagram(const char *address, int port);

// Fails the current test fatally unless every network adapter this process
// sees is a loopback adapter: the tests must never run where a broadcast
// could leave the machine.
void RequireLoopbackOnly();

// The adapter address value, in the registry view that the 32-bit DLL sees.
struct AdapterValue {
    bool exists = false;
    DWORD type = 0;
    std::string data; // the raw bytes, terminator included
};
AdapterValue ReadAdapterValue();
void WriteAdapterValue(const std::string &text); // REG_SZ, NUL included
void DeleteAdapterValue();

// A UDP socket bound to address:port, or an invalid one; Bind's Winsock error
// is kept.
class BoundSocket
{
  public:
    BoundSocket(const char *address, int port);
    ~BoundSocket();
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;
    bool Ok() const { return m_error == 0; }
    int Error() const { return m_error; }

  private:
    uintptr_t m_socket;
    int m_error = 0;
};

// Units that arrived in the block queue, in order.
struct Drained {
    std::vector<uint8_t> bytes;
    int64_t firstLba = -1;
    int64_t nextLba = -1;
    int blocks = 0;
    bool contiguous = true;
    bool unitSizeOk = true;
};
void DrainBlocks(Drained *d, uint32_t unitSize = 512);

class WineTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the library and selects the unit with this ZEK once it is listed.
    void OpenAndSelect(uint32_t zek);
    // The registry index of the unit with this ZEK, waiting up to 5 s for it.
    int IndexOf(uint32_t zek);
    // Drains the queue while the operation runs; the final status, or 4 when
    // it did not end within timeoutMs.
    int32_t RunToEnd(Drained *d, int timeoutMs = 60000, uint32_t unitSize = 512);
    TraceCapture &Trace() { return *m_trace; }
    // The library traces after it signals: wait for a line a little.
    bool Traced(const std::string &piece, int n = 1) { return m_trace->WaitFor(piece, 5000, n); }

  private:
    std::unique_ptr<TraceCapture> m_trace;
};

} // namespace winetest
