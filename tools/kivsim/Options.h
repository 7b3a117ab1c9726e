// SPDX-License-Identifier: Apache-2.0
// The kivsim command line, parsed into a SimConfig.
#pragma once

#include "Sim.h"

#include <string>

namespace kivsim
{

struct RunOptions {
    SimConfig sim;
    double durationS = 0; // 0: until SIGINT or SIGTERM
};

// Returns -1 when the program should run, else the exit code (after --help
// or an error, both already printed).
int ParseCommandLine(int argc, const char *const *argv, RunOptions *out);

// "A:N:CODE" or "A:N:CODE:STATUS"; a trailing ":1" after STATUS puts the
// range in the byte-addressed space.
bool ParseBadRange(const std::string &text, BadRange *out);
// "TYPE:VALUE".
bool ParseSummary(const std::string &text, SummaryEntry *out);
// "[in:]KIND=PROB", "[in:]KIND@N,N,..." or both "[in:]KIND=PROB@N,...";
// KIND is data, response, status, announcement or all. `pick` chooses the
// rule (drop, duplicate, ...) of each KindFaults touched.
bool ParseFault(const std::string &text, Faults *faults, FaultRule KindFaults::*pick);

} // namespace kivsim
