// SPDX-License-Identifier: Apache-2.0
// kivctl demo's options, the same on every OS; what it does is Demo.cpp's,
// or NoDemo.cpp's where there is no simulated unit to embed.
#include "CommandTable.h"
#include "Commands.h"

#include <memory>

namespace kivctl
{

CommandRun DeclareDemo(CLI::App &cmd)
{
    auto progress = std::make_shared<std::string>("auto");
    AddProgressOption(cmd, progress.get());
    return [progress](const CommonOptions &common) {
        return RunDemo(common, ProgressOption(*progress));
    };
}

} // namespace kivctl
