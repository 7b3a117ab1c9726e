// SPDX-License-Identifier: Apache-2.0
// What must hold after every operation of the simulated host, whatever the
// network and the unit did. Each check adds a Failure naming its invariant.
#pragma once

#include "Op.h"
#include "UnitModel.h"
#include "include/KivAPI.h"

#include <vector>

namespace sim
{

// A block handed out during `op`: in order, none twice, the unit's bytes.
void CheckBlock(const Op &op, const KivDataBlock &block, const UnitModel &unit,
                std::vector<Failure> &out);
// The operation has ended: its result against what the unit now holds.
void CheckEnd(const Op &op, const UnitModel &unit, const uint8_t *summary,
              std::vector<Failure> &out);

} // namespace sim
