// SPDX-License-Identifier: Apache-2.0
#include "platform/DebugOutput.h"

#include <cstring>
#include <string>
#include <windows.h>

namespace plat
{

bool HasDebugOutput()
{
    return true;
}

// OutputDebugStringA takes a terminated string; the piece is copied so that
// its length, not a terminator, says where it ends.
void WriteDebugOutput(const char *text, size_t len)
{
    char local[2048];
    if (len < sizeof local) {
        std::memcpy(local, text, len);
        local[len] = '\0';
        OutputDebugStringA(local);
        return;
    }
    const std::string copy(text, len);
    OutputDebugStringA(copy.c_str());
}

} // namespace plat
