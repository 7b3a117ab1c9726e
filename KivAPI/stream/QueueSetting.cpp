// SPDX-License-Identifier: Apache-2.0
// The read data queue's bound, from the host's setting.
#include "stream/QueueSetting.h"

#include "KivSettings.h"
#include "store/KivDataBlockArray.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

namespace
{

// Turns a setting that was found into a bound. Each path traces one line naming the source and
// returns a usable count, so the caller has no failure to handle.
int32_t Settle(const SettingText &setting, const char *pszSource)
{
    if (setting.kind == SettingText::Kind::Unreadable) {
        TracePrintf("Read data queue: %s cannot be read (error %d); %d blocks\n", pszSource,
                    setting.error, static_cast<int>(policy::kQueueBlocksDefault));
        return policy::kQueueBlocksDefault;
    }
    int32_t n = 0;
    // With a minimum of 2, "0" and "1" are refused and give 4096 blocks; zero does not mean "off"
    // or "unbounded" here.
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

// The refusal trace in Settle spells out this same range, so change both together.
bool ParseQueueBlocks(const std::string &text, int32_t *pBlocks)
{
    return ParseDecimal(text, policy::kQueueBlocksMin, KIV_MAX_BLOCKS, pBlocks);
}

int32_t SettleQueueBlocks(const SettingText &registry)
{
    // The pointer chosen below may refer to this local, which therefore has to outlive the Settle
    // call.
    SettingText variable;
    const char *pszSource = nullptr;
    const SettingText *pSetting =
        ChooseSetting(registry, kivsettings::kQueueBlocksVariable, kivsettings::kQueueBlocksValue,
                      &variable, &pszSource);
    // With no setting found, the default applies without a trace line.
    return pSetting != nullptr ? Settle(*pSetting, pszSource) : policy::kQueueBlocksDefault;
}
