// SPDX-License-Identifier: Apache-2.0
// One simulated case: a seed, a unit model, a fault mix, the recovery
// setting and a number of operations. Its one-line text is what a failure
// prints and what `sim_engine --replay` and regressions.txt take.
#pragma once

#include "UnitModel.h"
#include "World.h"

#include <cstdint>
#include <string>

namespace sim
{

enum class Mix { Clean, Loss, Dup, Reorder, Late, Partition, All };

struct SimCase {
    uint64_t seed = 1;
    AckForm ack = AckForm::Echo;
    Serve serve = Serve::Restart;
    Extra extra = Extra::None;
    Mix mix = Mix::Clean;
    int recoveryMs = 0;
    int ops = 30;
};

std::string Format(const SimCase &c);
// False when the text is not a case; *error says why.
bool Parse(const std::string &text, SimCase *c, std::string *error);
Faults FaultsOf(Mix mix);

} // namespace sim
