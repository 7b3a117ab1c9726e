// SPDX-License-Identifier: Apache-2.0
// kivsim: runs simulated KIV units until SIGINT, SIGTERM or --duration, then
// prints what they did.
#include "Options.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace
{

// The type a signal handler may portably write; volatile makes the wait loop read it afresh each
// time.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

// A duration of 0 or less means no time limit. The steady clock keeps changes to the system time
// from shortening or stretching the run.
void WaitForEnd(double durationS)
{
    const auto start = std::chrono::steady_clock::now();
    while (g_stop == 0) {
        if (durationS > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                durationS) {
            return;
        }
        // The stop flag is only polled, so a signal or the end of the duration may be noticed
        // about 50 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

int main(int argc, char **argv)
{
    kivsim::RunOptions opt;
    const int rc = kivsim::ParseCommandLine(argc, argv, &opt);
    // Zero or more is an exit code to return at once; a negative value means carry on.
    if (rc >= 0) {
        return rc;
    }
    // Installed before the units start, so an early interrupt still leads to Stop and the final
    // statistics.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    kivsim::Simulator sim(opt.sim);
    std::string error;
    if (!sim.Start(&error)) {
        std::fprintf(stderr, "kivsim: %s\n", error.c_str());
        return 1;
    }
    for (int i = 0; i < sim.UnitCount(); ++i) {
        std::printf("kivsim: unit %s:%u\n", sim.UnitAddress(i).c_str(), kiv::KIV_PORT_UNIT);
    }
    // Output to a pipe is usually buffered, and without this a waiting script might not see the
    // addresses until exit.
    std::fflush(stdout);
    WaitForEnd(opt.durationS);
    sim.Stop();
    std::printf("%s", sim.StatsText().c_str());
    return 0;
}
