// SPDX-License-Identifier: Apache-2.0
// Proves what a write's acknowledgements could not: the units in doubt are
// read back and compared with the data sent, what differs is written again
// and read back once more, a few rounds at most. Only units read back equal
// count as written.
#pragma once

#include "Operation.h"
#include "RangeMap.h"

#include <cstdint>

namespace kivctl
{

class ReadBack
{
  public:
    // Writes again at most this many times; a unit that still differs then
    // is left for a later run.
    static constexpr int kRewriteRounds = 3;

    enum class End { Done, Interrupted };

    ReadBack(OperationRunner &runner, int unitSize) : m_runner(runner), m_unitSize(unitSize) {}

    // `doubt` covers the units from `lba` on that `data` holds, kNotTried
    // where they are in doubt. On return kNotTried is where they still
    // differ (or could not be read); everything else is kFinished.
    End Prove(int64_t lba, const uint8_t *data, RangeMap &doubt);

    int64_t UnitsReadBack() const { return m_readBack; }
    int64_t UnitsRewritten() const { return m_rewritten; }

  private:
    // False when interrupted.
    bool ReadAndCompare(int64_t lba, const uint8_t *data, RangeMap &doubt);
    bool Rewrite(int64_t lba, const uint8_t *data, const RangeMap &doubt);
    void Compare(const KivDataBlock &b, int64_t lba, const uint8_t *data, int64_t first,
                 int64_t end, RangeMap &doubt) const;

    OperationRunner &m_runner;
    int m_unitSize;
    int64_t m_readBack = 0;
    int64_t m_rewritten = 0;
};

} // namespace kivctl
