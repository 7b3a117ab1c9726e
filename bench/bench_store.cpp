// SPDX-License-Identifier: Apache-2.0
// What the data block queue costs the receive thread per datagram, and the
// host per block drained. Each iteration of the append benchmarks is one
// datagram; figures: ns per datagram and GB/s of unit data (10^9 bytes).
#include "protocol/Protocol.h"
#include "store/KivDataBlockArray.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

// A receive buffer holding one data datagram, as the receive thread has it,
// and the record the receive thread decoded from it.
struct RecvBuffer {
    uint8_t buf[kiv::kRecvBufferSize] = {};
    kiv::StrmDrvPkt rec{};

    RecvBuffer(int64_t count, uint16_t unitSize)
    {
        rec.bCmd = kiv::StrmPktCmd_Data;
        rec.qCount = count;
        rec.wUnitSize = unitSize;
        rec.abUnitStatus[0] = 1;
        rec.abUnitStatus[1] = 2;
        std::vector<uint8_t> data(size_t(count * unitSize));
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 13 + 5);
        kiv::BuildStrmDrvDatagram(buf, rec, data.data(), int(data.size()));
    }
    void SetLba(int64_t lba) { rec.qLba = lba; }
    const uint8_t *Units() const { return buf + kiv::kStrmDataOffset; }
};

// Times the loop itself so the figures print in plain units: ns per
// iteration and GB/s (10^9 bytes) of unit data moved.
class Figures
{
  public:
    explicit Figures(benchmark::State &state) : m_state(state) {}
    void Start() { m_t0 = Clock::now(); }
    void Stop() { m_ns += std::chrono::duration<double, std::nano>(Clock::now() - m_t0).count(); }
    void Report(int64_t bytesPerIteration, const char *perWhat) const
    {
        const double iterations = double(m_state.iterations());
        m_state.counters[std::string("ns_per_") + perWhat] = m_ns / iterations;
        m_state.counters["GB_per_s"] = double(bytesPerIteration) * iterations / m_ns;
    }

  private:
    using Clock = std::chrono::steady_clock;
    benchmark::State &m_state;
    Clock::time_point m_t0;
    double m_ns = 0;
};

// In-order datagrams into the open block; the complete blocks are taken
// from the front as they appear, as a host keeping up would.
void BM_AppendData(benchmark::State &state)
{
    const int64_t count = state.range(0);
    const auto unitSize = uint16_t(state.range(1));
    CKivDataBlockArray queue;
    RecvBuffer rb(count, unitSize);
    int64_t lba = 0;
    Figures fig(state);
    fig.Start();
    for (auto _ : state) {
        rb.SetLba(lba);
        benchmark::DoNotOptimize(queue.AppendData(rb.rec, rb.Units(), false));
        lba += count;
        if (queue.GetNumberOfBlocks() > 0)
            queue.RemoveFirstBlock();
    }
    fig.Stop();
    fig.Report(count * unitSize, "dgram");
}
BENCHMARK(BM_AppendData)->ArgNames({"units", "size"})->Args({2, 512})->Args({1024, 1});

// The same with a host thread draining concurrently, contending for the lock.
void BM_AppendDataWhileHostDrains(benchmark::State &state)
{
    const int64_t count = state.range(0);
    const auto unitSize = uint16_t(state.range(1));
    CKivDataBlockArray queue;
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (const KivDataBlock *b = queue.GetFirstBlock()) {
                benchmark::DoNotOptimize(b->abData[0]);
                queue.RemoveFirstBlock();
            } else {
                std::this_thread::yield();
            }
        }
    });
    RecvBuffer rb(count, unitSize);
    int64_t lba = 0;
    Figures fig(state);
    fig.Start();
    for (auto _ : state) {
        rb.SetLba(lba);
        benchmark::DoNotOptimize(queue.AppendData(rb.rec, rb.Units(), false));
        lba += count;
    }
    fig.Stop();
    stop = true;
    host.join();
    fig.Report(count * unitSize, "dgram");
}
BENCHMARK(BM_AppendDataWhileHostDrains)
    ->ArgNames({"units", "size"})
    ->Args({2, 512})
    ->Args({1024, 1})
    ->UseRealTime();

// The host's side: take the first block, copy its units out, release it.
// Each iteration is one full block of 64 KiB.
void BM_DrainBlock(benchmark::State &state)
{
    constexpr int kBatch = 256;
    CKivDataBlockArray queue;
    RecvBuffer rb(2, 512);
    std::vector<uint8_t> host(KIV_BLOCK_DATA_SIZE);
    int64_t lba = 0;
    int ready = 0;
    Figures fig(state);
    fig.Start();
    for (auto _ : state) {
        if (ready == 0) {
            fig.Stop();
            state.PauseTiming();
            for (int i = 0; i < kBatch * 64; ++i, lba += 2) {
                rb.SetLba(lba);
                queue.AppendData(rb.rec, rb.Units(), i % 64 == 63);
            }
            ready = kBatch;
            state.ResumeTiming();
            fig.Start();
        }
        const KivDataBlock *b = queue.GetFirstBlock();
        std::memcpy(host.data(), b->abData, size_t(b->qUnitCount * b->dwUnitSize));
        benchmark::ClobberMemory();
        queue.RemoveFirstBlock();
        --ready;
    }
    fig.Stop();
    fig.Report(KIV_BLOCK_DATA_SIZE, "block");
}
BENCHMARK(BM_DrainBlock);

} // namespace

BENCHMARK_MAIN();
