// SPDX-License-Identifier: Apache-2.0
// A private registry tree for one test: KIVAPI_REGISTRY_ROOT points at a
// fresh temporary directory while the object lives. The tests share the
// helper with the benchmarks and kivctl's demo.
#pragma once

#include "KivLoopbackRegistry.h"

namespace kivtest
{

using kivsettings::TempRegistry;
// A registry whose adapter address is 127.0.0.1: the usual test setting.
using kivsettings::LoopbackRegistry;

} // namespace kivtest
