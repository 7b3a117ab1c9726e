// SPDX-License-Identifier: Apache-2.0
// End-to-end tests: the shared library, used through KivAPI.h only, against a
// simulated unit at 127.0.0.2, with the library bound to 127.0.0.1 through a
// registry tree of the test's own, inside a private network namespace.
#pragma once

#include "KivAPI.h"
#include "Sim.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e
{

inline int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Collects what the process writes to standard output (the library's trace)
// while the object lives.
class StdoutCapture
{
  public:
    StdoutCapture()
    {
        std::fflush(stdout);
        if (::pipe(m_fds) != 0)
            return;
        // The library drops trace lines that its output does not take at
        // once: a roomy pipe keeps a slow moment of the reader from costing
        // a line that a test waits for.
        (void)::fcntl(m_fds[1], F_SETPIPE_SZ, 1 << 20);
        m_saved = ::dup(1);
        ::dup2(m_fds[1], 1);
        ::close(m_fds[1]);
        m_reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(m_fds[0], buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text.append(buf, static_cast<size_t>(n));
            }
        });
    }
    ~StdoutCapture() { Stop(); }
    void Stop()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, 1); // closes the pipe's last write end: the reader ends
        ::close(m_saved);
        m_saved = -1;
        m_reader.join();
        ::close(m_fds[0]);
    }
    std::string Text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    int Count(const std::string &piece) const
    {
        const std::string t = Text();
        int n = 0;
        for (size_t p = t.find(piece); p != std::string::npos; p = t.find(piece, p + piece.size()))
            ++n;
        return n;
    }
    bool Contains(const std::string &piece) const { return Count(piece) > 0; }
    // Waits, at most timeoutMs, until `piece` occurs at least n times.
    bool WaitFor(const std::string &piece, int timeoutMs, int n = 1) const
    {
        const int64_t end = NowMs() + timeoutMs;
        while (Count(piece) < n) {
            if (NowMs() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

  private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_text;
};

// Units that arrived in the block queue, in order.
struct Drained {
    std::vector<std::pair<int64_t, int64_t>> blocks; // start, units
    std::vector<uint8_t> bytes;
    uint32_t unitSize = 0;
    bool contiguous = true;

    void Add(const KivDataBlock &b)
    {
        if (!blocks.empty() && blocks.back().first + blocks.back().second != b.qStartLba)
            contiguous = false;
        blocks.emplace_back(b.qStartLba, b.qUnitCount);
        unitSize = b.dwUnitSize;
        bytes.insert(bytes.end(), b.abData, b.abData + b.qUnitCount * b.dwUnitSize);
    }
};

inline void DrainBlocks(Drained *d)
{
    while (const KivDataBlock *b = GetFirstBlock()) {
        d->Add(*b);
        RemoveFirstBlock();
    }
}

// Index of the first differing byte, or -1 when equal.
inline int64_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<int64_t>(i);
    return a.size() == b.size() ? -1 : static_cast<int64_t>(n);
}

class E2eTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
        m_trace = std::make_unique<StdoutCapture>();
    }

    void TearDown() override
    {
        Close();
        if (m_sim)
            m_sim->Stop();
        const std::string text = m_trace ? m_trace->Text() : "";
        m_trace.reset();
        if (HasFailure())
            std::fprintf(stderr, "---- library trace ----\n%s\n----\n", text.c_str());
        m_sim.reset();
    }

    // Starts the unit, opens the library, waits for the announcement and
    // selects the unit; the unit's log is cleared afterwards.
    void StartUnit(kivsim::UnitConfig cfg = kivsim::DefaultUnit(0))
    {
        kivsim::SimConfig sc;
        sc.units.push_back(std::move(cfg));
        sc.maxRunMs = 120000;
        m_sim = std::make_unique<kivsim::Simulator>(sc);
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
        ASSERT_EQ(Open(), KIV_OPEN_OK);
        const int64_t end = NowMs() + 5000;
        while (GetNumberOfKIVs() < 1 && NowMs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GE(GetNumberOfKIVs(), 1);
        ASSERT_EQ(ConnectToKIV(0), 1);
        // The registry outlives a close, so the unit may be listed before
        // this open's discovery reached it; wait for that, so it does not
        // land in the log the test reads.
        ASSERT_TRUE(m_sim->WaitForRequests(0, 1, 5000));
        RemoveAllBlocks();
        m_sim->ClearRequests(0);
    }

    kivsim::Simulator &Sim() { return *m_sim; }
    StdoutCapture &Trace() { return *m_trace; }
    // The library traces after it signals, and the pipe is read on its own
    // thread: a line may come a moment after the status changed.
    bool Traced(const std::string &piece, int n = 1) { return m_trace->WaitFor(piece, 5000, n); }

    // Drains the queue while the operation runs; returns the final status,
    // or 4 when it did not end within timeoutMs.
    int32_t RunToEnd(Drained *d, int timeoutMs = 60000)
    {
        const int64_t end = NowMs() + timeoutMs;
        int32_t status = KIV_STATUS_IN_PROGRESS;
        while (status == KIV_STATUS_IN_PROGRESS && NowMs() < end) {
            status = WaitForStatusChange(20);
            if (d != nullptr)
                DrainBlocks(d);
        }
        if (d != nullptr)
            DrainBlocks(d);
        return status;
    }

    // The unit's log of stream-driver datagrams, all or with one command.
    std::vector<kivsim::RequestRecord> Logged(int bCmd = -1)
    {
        std::vector<kivsim::RequestRecord> out;
        for (const auto &r : m_sim->Requests(0))
            if (r.type == kiv::PktType_StrmDrv && (bCmd < 0 || r.bCmd == bCmd))
                out.push_back(r);
        return out;
    }

    // The library's address as the unit saw it.
    kivsim::Endpoint Host()
    {
        const auto h = m_sim->LastHost(0);
        return h ? *h : kivsim::Endpoint{};
    }

    static std::vector<uint8_t> Pattern(int64_t lba, int64_t count, int unitSize = 512)
    {
        std::vector<uint8_t> v(static_cast<size_t>(count * unitSize));
        kivsim::FillPattern(lba, count, unitSize, v.data());
        return v;
    }

  private:
    // The library binds to loopback only.
    kivtest::LoopbackRegistry m_adapter;
    std::unique_ptr<StdoutCapture> m_trace;
    std::unique_ptr<kivsim::Simulator> m_sim;
};

} // namespace e2e
