// SPDX-License-Identifier: Apache-2.0
// kivctl: list units, image a unit to a file, write an image back, show the
// summary map, set the adapter address, and a demo on a simulated unit.
#include "Cli.h"
#include "Console.h"
#include "Failure.h"
#include "platform/Interrupt.h"

#include <exception>
#include <string>

int main(int argc, char **argv)
{
    kivctl::ConsoleInit();
    kivctl::os::InstallInterruptHandler();
    try {
        return kivctl::RunCli(argc, argv);
    } catch (const kivctl::Failure &f) {
        kivctl::Note(f.what());
        // Stopped by a signal: the code tells the shell which one.
        return f.Code() == kivctl::kExitInterrupted ? kivctl::os::InterruptExitCode() : f.Code();
    } catch (const std::exception &e) {
        kivctl::Note(std::string("failed: ") + e.what());
        return kivctl::kExitLocalIo;
    }
}
