// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: each input is one program of FuzzProgram.h.
#include "FuzzProgram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kivfuzz::RunProgram(data, size);
    return 0;
}
