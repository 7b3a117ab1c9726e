// SPDX-License-Identifier: Apache-2.0
// Replaces the program's global new and delete so that a test can make
// chosen allocations fail. Link FailingAlloc.cpp into one test program at a
// time (a program can replace them only once); every form of new and delete
// goes through malloc and free, so they stay paired.
#pragma once

#include <cstddef>

namespace kivtest
{

// Asked for every allocation; true refuses it (new throws, nothrow new
// returns null). Null: nothing is refused.
using RefuseAlloc = bool (*)(size_t n);
void SetRefuseAlloc(RefuseAlloc refuse);

} // namespace kivtest
