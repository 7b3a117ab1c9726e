// SPDX-License-Identifier: Apache-2.0
// Ctrl-C, and on POSIX also SIGTERM and SIGHUP (ddrescue saves its map on
// all three): the handler only raises a flag; the operation loop sees it
// and cancels, so the map is saved before kivctl exits.
#pragma once

namespace kivctl::os
{

void InstallInterruptHandler();
bool Interrupted();
// The exit code the shell gives a process the signal ended: 128 + its number
// (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP); 130 without a signal.
int InterruptExitCode();

} // namespace kivctl::os
