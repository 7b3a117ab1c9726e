// SPDX-License-Identifier: Apache-2.0
// Windows: no demo, since its adapter setting is the system registry's, not a
// private tree.
#include "Commands.h"
#include "Failure.h"

namespace kivctl
{

int RunDemo(const CommonOptions &, ProgressMode)
{
    throw Failure(kExitUsage,
                  "this build of kivctl has no demo: it needs the simulated unit, which "
                  "is built on Linux only");
}

} // namespace kivctl
