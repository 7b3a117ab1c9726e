// SPDX-License-Identifier: Apache-2.0
// The unit models and fault mixes every run covers: the test command's
// cases, the soak and the measurements take them from here.
#pragma once

namespace sim
{

inline constexpr const char *kUnitModels[] = {
    "echo,restart",
    "next,restart",
    "first,restart",
    "zero,restart",
    "echo,queue",
    "next,queue",
    "first,queue",
    "zero,queue",
    "echo,restart,twice",
    "zero,queue,twice",
    "next,restart,busy",
    "first,queue,busy",
    "echo,restart,refuse",
    "zero,restart,twice,refuse",
    "next,queue,busy,refuse",
};

inline constexpr const char *kFaultMixes[] = {
    "clean", "loss", "burst", "dup", "reorder,delay", "late", "part", "all",
};

} // namespace sim
