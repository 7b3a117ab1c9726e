// SPDX-License-Identifier: Apache-2.0
#include "platform/DebugOutput.h"

namespace plat
{

bool HasDebugOutput()
{
    return false;
}

void WriteDebugOutput(const char * /*text*/, size_t /*len*/) {}

} // namespace plat
