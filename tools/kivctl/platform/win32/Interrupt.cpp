// SPDX-License-Identifier: Apache-2.0
#include "platform/Interrupt.h"

#include <atomic>
#include <windows.h>

namespace kivctl::os
{
namespace
{

std::atomic<int> g_signals{0};

BOOL WINAPI OnConsoleCtrl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    // The first Ctrl-C asks for a clean stop; the second one is left to the
    // default handler, which ends the process.
    return g_signals.fetch_add(1) == 0 ? TRUE : FALSE;
}

} // namespace

void InstallInterruptHandler()
{
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
}

bool Interrupted()
{
    return g_signals.load() > 0;
}

int InterruptExitCode()
{
    return 130; // Ctrl-C, as a POSIX shell reports SIGINT
}

} // namespace kivctl::os
