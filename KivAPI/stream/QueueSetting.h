// SPDX-License-Identifier: Apache-2.0
// The read data queue's bound: the host's setting, or the default.
#pragma once

#include <cstdint>
#include <string>

// A setting's text as Open found it in the registry.
struct QueueSettingText {
    enum class Kind : uint8_t { Absent, Unreadable, Text };
    Kind kind = Kind::Absent;
    int error = 0;
    std::string text;
};

// Digits, with blanks around them, for a count from policy::kQueueBlocksMin
// to KIV_MAX_BLOCKS.
bool ParseQueueBlocks(const std::string &text, int32_t *pBlocks);
// The bound in force: the environment variable when set, else the registry
// value, else the default. A value that cannot be used is traced and the
// default taken: a typo must not leave the queue without its bound.
int32_t SettleQueueBlocks(const QueueSettingText &registry);
