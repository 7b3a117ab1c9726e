// SPDX-License-Identifier: Apache-2.0
#include "platform/Interrupt.h"

#include <atomic>
#include <csignal>

namespace kivctl::os
{
namespace
{

std::atomic<int> g_signals{0};
std::atomic<int> g_first{0};

void OnSignal(int sig)
{
    int none = 0;
    g_first.compare_exchange_strong(none, sig);
    // The first signal asks for a clean stop; should that hang, the second
    // one ends the process the usual way.
    if (g_signals.fetch_add(1) >= 1) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

} // namespace

void InstallInterruptHandler()
{
    struct sigaction sa {
    };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool Interrupted()
{
    return g_signals.load() > 0;
}

int InterruptExitCode()
{
    const int sig = g_first.load();
    return sig == 0 ? 128 + SIGINT : 128 + sig;
}

} // namespace kivctl::os
