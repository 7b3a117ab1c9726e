// SPDX-License-Identifier: Apache-2.0
// The read data queue's bound, from the host's setting.
#include "stream/QueueSetting.h"

#include "KivSettings.h"
#include "platform/Env.h"
#include "store/KivDataBlockArray.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

#include <algorithm>

namespace
{

constexpr size_t kMaxDigits = 9; // far above the range, far below overflow

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsEmptyText(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), IsBlank);
}

int32_t Settle(const QueueSettingText &setting, const char *pszSource)
{
    if (setting.kind == QueueSettingText::Kind::Unreadable) {
        TracePrintf("Read data queue: %s cannot be read (error %d); %d blocks\n", pszSource,
                    setting.error, static_cast<int>(policy::kQueueBlocksDefault));
        return policy::kQueueBlocksDefault;
    }
    int32_t n = 0;
    if (!ParseQueueBlocks(setting.text, &n)) {
        // The text is outside input and is not shown: it could carry
        // anything, a line of its own included.
        TracePrintf("Read data queue: %s is not a number of blocks from %d to %d; %d blocks\n",
                    pszSource, static_cast<int>(policy::kQueueBlocksMin),
                    static_cast<int>(KIV_MAX_BLOCKS),
                    static_cast<int>(policy::kQueueBlocksDefault));
        return policy::kQueueBlocksDefault;
    }
    TracePrintf("Read data queue: at most %d blocks (%s)\n", static_cast<int>(n), pszSource);
    return n;
}

} // namespace

bool ParseQueueBlocks(const std::string &text, int32_t *pBlocks)
{
    size_t first = 0;
    size_t end = text.size();
    while (first < end && IsBlank(text[first]))
        ++first;
    while (end > first && IsBlank(text[end - 1]))
        --end;
    if (first == end || end - first > kMaxDigits)
        return false;
    int32_t v = 0;
    for (size_t i = first; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v < policy::kQueueBlocksMin || v > KIV_MAX_BLOCKS)
        return false;
    *pBlocks = v;
    return true;
}

int32_t SettleQueueBlocks(const QueueSettingText &registry)
{
    QueueSettingText variable;
    if (plat::GetEnv(kivsettings::kQueueBlocksVariable, &variable.text) &&
        !IsEmptyText(variable.text)) {
        variable.kind = QueueSettingText::Kind::Text;
        return Settle(variable, kivsettings::kQueueBlocksVariable);
    }
    if (registry.kind == QueueSettingText::Kind::Absent ||
        (registry.kind == QueueSettingText::Kind::Text && IsEmptyText(registry.text)))
        return policy::kQueueBlocksDefault;
    return Settle(registry, kivsettings::kQueueBlocksValue);
}
