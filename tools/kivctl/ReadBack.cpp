// SPDX-License-Identifier: Apache-2.0
#include "ReadBack.h"

#include "Imager.h"

#include <algorithm>
#include <cstring>

namespace kivctl
{

ReadBack::End ReadBack::Prove(int64_t lba, const uint8_t *data, RangeMap &doubt)
{
    for (int round = 0;; ++round) {
        if (!ReadAndCompare(lba, data, doubt)) {
            return End::Interrupted;
        }
        if (doubt.Count(kNotTried) == 0 || round == kRewriteRounds) {
            return End::Done;
        }
        if (!Rewrite(lba, data, doubt)) {
            return End::Interrupted;
        }
    }
}

// Units that do not come back (a refused or stalled read) stay in doubt:
// nothing shows that they were stored.
bool ReadBack::ReadAndCompare(int64_t lba, const uint8_t *data, RangeMap &doubt)
{
    const int64_t most = std::max<int64_t>(1, Imager::kMaxRequestBytes / m_unitSize);
    for (const RangeMap::Run &run : doubt.Runs()) {
        if (run.status != kNotTried) {
            continue;
        }
        for (int64_t at = run.start; at < run.start + run.length;) {
            const int64_t n = std::min(most, run.start + run.length - at);
            m_readBack += n;
            const OpResult r = m_runner.Run(
                {kReadAccess, lba + at, n, static_cast<uint16_t>(m_unitSize), nullptr},
                [&](const KivDataBlock &b) { Compare(b, lba, data, at, at + n, doubt); });
            if (r.end == OpResult::End::Interrupted) {
                return false;
            }
            at += n;
        }
    }
    return true;
}

// Marks the units of the block that lie in [first, end) and equal the data
// sent as finished; a unit with a unit status of its own is not taken.
void ReadBack::Compare(const KivDataBlock &b, int64_t lba, const uint8_t *data, int64_t first,
                       int64_t end, RangeMap &doubt) const
{
    if (b.dwUnitSize != static_cast<uint32_t>(m_unitSize) || b.qUnitCount < 1 ||
        b.qUnitCount > KIV_BLOCK_DATA_SIZE / m_unitSize) {
        return;
    }
    const auto size = static_cast<size_t>(m_unitSize);
    int64_t equalFrom = -1;
    for (int64_t i = 0; i <= b.qUnitCount; ++i) {
        const int64_t rel = b.qStartLba - lba + i;
        const bool equal = i < b.qUnitCount && rel >= first && rel < end &&
                           (i >= KIV_BLOCK_STATUS_COUNT || b.abStatus[i] == 0) &&
                           std::memcmp(b.abData + static_cast<size_t>(i) * size,
                                       data + static_cast<size_t>(rel) * size, size) == 0;
        if (equal && equalFrom < 0) {
            equalFrom = rel;
        } else if (!equal && equalFrom >= 0) {
            doubt.Set(equalFrom, rel - equalFrom, kFinished);
            equalFrom = -1;
        }
    }
}

// Each run that differs goes as a write of its own. Whatever the unit
// answers, the read back that follows decides.
bool ReadBack::Rewrite(int64_t lba, const uint8_t *data, const RangeMap &doubt)
{
    for (const RangeMap::Run &run : doubt.Runs()) {
        if (run.status != kNotTried) {
            continue;
        }
        m_rewritten += run.length;
        const OpResult r = m_runner.Run(
            {StrmPktAccess_Write, lba + run.start, run.length, static_cast<uint16_t>(m_unitSize),
             data + static_cast<size_t>(run.start) * static_cast<size_t>(m_unitSize)},
            nullptr);
        if (r.end == OpResult::End::Interrupted) {
            return false;
        }
    }
    return true;
}

} // namespace kivctl
