// SPDX-License-Identifier: Apache-2.0
// engsim: the simulation's gtest cases by default; besides them
//   --replay 'seed=17 unit=next,queue net=dup,late op=42' [--full]
//   --soak SECONDS [--seed-base N]
//   --measure [SEEDS]   the figures the time and request bounds come from
#include "Bounds.h"
#include "Matrix.h"
#include "Runner.h"
#include "stream/Policy.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

// Runs the simulation from the command line in one of four modes: a replay of one case, a soak for
// a given time, a measurement over the matrix, or the gtest cases when no other mode is picked.
// The first three build scenarios, hand them to RunCase, which sets up a new world for each call,
// and read failures and operations from the result. The failure lines that the soak and the
// measurement print hold what a replay needs. Replay and soak exit with 1 on a failure and replay
// with 2 when Parse rejects its line, while the measurement returns 0 even if cases failed.
int Replay(const std::string &line, bool full)
{
    sim::Scenario scenario;
    if (!sim::Scenario::Parse(line, &scenario)) {
        std::fprintf(stderr, "cannot read the replay line: %s\n", line.c_str());
        return 2;
    }
    // Apart from these two fields the plan keeps its defaults, as in Soak and Measure, so the seed
    // leads to the same case here as there. A line without an op leaves lastOp at -1.
    sim::HostPlan plan;
    plan.lastOp = scenario.op;
    plan.keepTraces = true;
    const sim::CaseResult r = sim::RunCase(scenario, plan);
    std::printf("faults stopped at %lld us\n", static_cast<long long>(r.faultsEndUs));
    for (const sim::Op &op : r.ops)
        std::printf("%s\n", op.Describe().c_str());
    if (!r.ops.empty()) {
        const sim::Op &last = r.ops.back();
        // Without --full just the tail is printed, where the failing operation ended: of 10,000
        // bytes the last 6,000, from offset 4,000. A shorter trace is printed whole, as min keeps
        // the offset from going below 0.
        const size_t keep = full ? last.trace.size() : std::min<size_t>(last.trace.size(), 6000);
        std::printf("--- trace of op %d%s ---\n%s\n---\n", last.index, full ? "" : " (its end)",
                    last.trace.substr(last.trace.size() - keep).c_str());
    }
    if (r.failures.empty()) {
        std::printf("no failure up to op %d\n", scenario.op);
        return 0;
    }
    for (const sim::Failure &f : r.failures)
        std::printf("FAIL %s\n", sim::Report(scenario, f).c_str());
    return 1;
}

// Processor time used by the process, not time on the wall. Only the difference between two calls
// has a meaning.
double CpuSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

int Soak(double seconds, uint64_t seedBase)
{
    std::printf("soak: seeds from %llu\n", static_cast<unsigned long long>(seedBase));
    const size_t nUnits = std::size(sim::kUnitModels), nNets = std::size(sim::kFaultMixes);
    const auto start = std::chrono::steady_clock::now();
    auto lastPrint = start;
    uint64_t cases = 0, ops = 0, failures = 0;
    for (uint64_t i = 0;; ++i) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The time is looked at only between cases, so a case once begun runs to its end and the
        // soak can last somewhat longer than asked.
        if (elapsed >= seconds)
            break;
        sim::Scenario scenario;
        // The unit model changes fastest, then the fault mix, then the seed together with the
        // tight queue. With 15 models and 8 mixes a round is 120 cases: i = 125 gives seedBase +
        // 1, a tight queue, model 5 ("next,queue") and mix 0 ("clean").
        scenario.seed = seedBase + i / (nUnits * nNets);
        scenario.tightQueue = (i / (nUnits * nNets)) % 2 == 1; // every other round
        sim::UnitKind::Parse(sim::kUnitModels[i % nUnits], &scenario.unit);
        sim::FaultMix::Parse(sim::kFaultMixes[(i / nUnits) % nNets], &scenario.net);
        const sim::CaseResult r = sim::RunCase(scenario, sim::HostPlan{});
        ++cases;
        ops += r.ops.size();
        for (const sim::Failure &f : r.failures) {
            ++failures;
            std::printf("FAIL %s\n", sim::Report(scenario, f).c_str());
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastPrint > std::chrono::seconds(10)) {
            lastPrint = now;
            std::printf("soak: %.0f s, %llu cases, %.1f cases/s, %.0f ops/s, %llu failures\n",
                        elapsed, static_cast<unsigned long long>(cases), cases / elapsed,
                        ops / elapsed, static_cast<unsigned long long>(failures));
            // Output to a pipe or a file is buffered, so without this the progress would show up
            // late.
            std::fflush(stdout);
        }
    }
    const double total =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("soak done: %llu cases, %llu ops in %.1f s (%.1f cases/s, %.0f ops/s), "
                "%llu failures\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(ops), total,
                cases / total, ops / total, static_cast<unsigned long long>(failures));
    return failures == 0 ? 0 : 1;
}

// For every operation: the time it took once the faults had stopped, and
// how close its requests came to their bound; the closest are printed.
int Measure(uint64_t seeds)
{
    const double cpu0 = CpuSeconds();
    uint64_t nOps = 0, nFail = 0;
    // The time starts at its lowest and the slack at its highest value, so the first operation
    // that counts replaces them.
    int64_t worstLiveUs = 0, leastSlack = INT64_MAX;
    std::string worstLiveLine, leastSlackLine;
    for (const char *u : sim::kUnitModels) {
        for (const char *n : sim::kFaultMixes) {
            for (uint64_t seed = 1; seed <= seeds; ++seed) {
                sim::Scenario scenario;
                scenario.seed = seed;
                sim::UnitKind::Parse(u, &scenario.unit);
                sim::FaultMix::Parse(n, &scenario.net);
                const sim::CaseResult r = sim::RunCase(scenario, sim::HostPlan{});
                nFail += r.failures.size();
                for (const sim::Failure &f : r.failures)
                    std::printf("FAIL %s\n", sim::Report(scenario, f).c_str());
                for (const sim::Op &op : r.ops) {
                    ++nOps;
                    // The clock runs from the later of the operation's start and the end of the
                    // faults: started at 5,000,000, faults over at 6,000,000 and ended at
                    // 6,200,000 gives 200,000. A negative liveFromUs is skipped.
                    if (op.liveFromUs >= 0 && op.endUs - op.liveFromUs > worstLiveUs) {
                        worstLiveUs = op.endUs - op.liveFromUs;
                        worstLiveLine = scenario.ReplayLine(op.index) + "  " + op.Describe();
                    }
                    // Both sides are made signed before the subtraction, so 12 requests against a
                    // bound of 10 give -2 and show up as the least. Unsigned, the difference would
                    // wrap to a huge value and go unnoticed.
                    const int64_t slack = static_cast<int64_t>(sim::RequestBound(op)) -
                                          static_cast<int64_t>(op.requests);
                    if (!op.cancelled && slack < leastSlack) {
                        leastSlack = slack;
                        leastSlackLine = scenario.ReplayLine(op.index) + "  " + op.Describe();
                    }
                }
            }
        }
    }
    std::printf("%llu ops, %llu failures, %.1f s CPU\n", static_cast<unsigned long long>(nOps),
                static_cast<unsigned long long>(nFail), CpuSeconds() - cpu0);
    std::printf("longest after the faults: %lld us\n  %s\n", static_cast<long long>(worstLiveUs),
                worstLiveLine.c_str());
    std::printf("least room under the request bound: %lld\n  %s\n",
                static_cast<long long>(leastSlack), leastSlackLine.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The first mode found wins and returns; arguments that match none are passed over and left
    // for gtest. A --replay or --soak without its value matches nothing and ends up there too.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--replay" && i + 1 < argc) {
            // Seen only directly after the replay line.
            const bool full = i + 2 < argc && std::strcmp(argv[i + 2], "--full") == 0;
            return Replay(argv[i + 1], full);
        }
        if (a == "--soak" && i + 1 < argc) {
            // Without --seed-base the seeds start from the clock's current count, so separate
            // soaks cover different cases. Soak prints the base, and each failure line carries its
            // own seed.
            uint64_t base =
                static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            if (i + 3 < argc && std::strcmp(argv[i + 2], "--seed-base") == 0)
                base = std::stoull(argv[i + 3]);
            return Soak(std::stod(argv[i + 1]), base);
        }
        // Three seeds unless told otherwise: 15 models, 8 mixes and 3 seeds make 360 cases.
        if (a == "--measure")
            return Measure(i + 1 < argc ? std::stoull(argv[i + 1]) : 3);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
