// SPDX-License-Identifier: Apache-2.0
// The read data queue's bound: the host's setting, or the default.
#pragma once

#include "stream/Setting.h"

#include <cstdint>
#include <string>

// Digits, with blanks around them, for a count from policy::kQueueBlocksMin
// to KIV_MAX_BLOCKS.
bool ParseQueueBlocks(const std::string &text, int32_t *pBlocks);
// The bound in force: the environment variable when set, else the registry
// value, else the default. A value that cannot be used is traced and the
// default taken: a typo must not leave the queue without its bound.
int32_t SettleQueueBlocks(const SettingText &registry);
