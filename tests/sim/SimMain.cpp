// SPDX-License-Identifier: Apache-2.0
// sim_engine: the gtest cases (the test command's fixed budget), or
//   sim_engine --replay 'seed=17 ack=next serve=queue extra=none net=dup recovery=2 ops=30'
//   sim_engine --soak SECONDS [--first-seed N]
// which runs random cases until the time is up and prints every failure as
// a line that replays it.
#include "Runner.h"
#include "SimCase.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

int Replay(const std::string &text)
{
    sim::SimCase c;
    std::string error;
    if (!sim::Parse(text, &c, &error)) {
        std::fprintf(stderr, "sim_engine: %s\n", error.c_str());
        return 2;
    }
    const sim::Outcome o = sim::Run(c);
    std::printf("%s: %s (%d operations, %llu access requests, %.1f s of virtual time)\n",
                sim::Format(c).c_str(), o.ok ? "ok" : o.failure.c_str(), o.opsRun,
                static_cast<unsigned long long>(o.requests),
                static_cast<double>(o.virtualUs) / 1e6);
    return o.ok ? 0 : 1;
}

// Every unit model and fault mix in turn, the seed growing: a soak that runs
// until its time is up, bounded in count by the seeds it can reach.
int Soak(int seconds, uint64_t firstSeed)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t cases = 0;
    uint64_t ops = 0;
    int failures = 0;
    for (uint64_t seed = firstSeed; std::chrono::steady_clock::now() < until; ++seed) {
        sim::SimCase c;
        c.seed = seed;
        c.ack = static_cast<sim::AckForm>(seed % 4);
        c.serve = static_cast<sim::Serve>((seed / 4) % 2);
        c.extra = static_cast<sim::Extra>((seed / 8) % 4);
        c.mix = static_cast<sim::Mix>((seed / 32) % 7);
        c.recoveryMs = (seed / 224) % 2 == 0 ? 0 : 2;
        c.ops = 40;
        const sim::Outcome o = sim::Run(c);
        ++cases;
        ops += static_cast<uint64_t>(o.opsRun);
        if (!o.ok) {
            ++failures;
            std::printf("FAILED sim_engine --replay '%s'  # %s\n", sim::Format(c).c_str(),
                        o.failure.c_str());
            std::fflush(stdout);
        }
    }
    std::printf("soak: %llu cases, %llu operations, %d failures in %d s\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(ops),
                failures, seconds);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--replay") == 0)
        return Replay(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "--soak") == 0) {
        const uint64_t first =
            argc >= 5 && std::strcmp(argv[3], "--first-seed") == 0 ? std::stoull(argv[4]) : 1000;
        return Soak(std::atoi(argv[2]), first);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
