// SPDX-License-Identifier: Apache-2.0
// The bounds every operation keeps: how long it may take once the faults
// have stopped, and how many requests it may send for the faults that struck
// it. Both are formulas in what the operation is and what hit it.
#pragma once

#include "Op.h"

#include <cstdint>

namespace sim
{

int64_t TimeBoundUs(const Op &op);
uint64_t RequestBound(const Op &op);

} // namespace sim
