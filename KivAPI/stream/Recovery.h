// SPDX-License-Identifier: Apache-2.0
// The recovery timer's setting and its round-trip estimate; the timer itself
// is RecoveryTimer.h.
#pragma once

#include "stream/Setting.h"

#include <cstdint>
#include <string>

// Decimal text, blanks around it allowed: 0 to policy::kRecoveryFloorMaxMs. False otherwise.
bool ParseRecoveryMs(const std::string &text, int32_t *pMs);

// The floor Open configures (0: off) from the process's variable, else the
// registry value; traces one line when the timer is on, or when the value
// cannot be used (and then the timer is off).
int32_t SettleRecoveryFloor(const SettingText &registry);

// Smoothed round trip and its variation, as RFC 6298 keeps them.
class RttEstimator
{
  public:
    void Reset();
    void Sample(int64_t nUs);
    bool HasSample() const { return m_bHasSample; }
    // Smoothed round trip plus its variation times K (at least the clock's
    // granularity), in microseconds; 0 before the first sample.
    int64_t TimeoutUs() const;

  private:
    double m_dSmoothed = 0;
    double m_dVariation = 0;
    bool m_bHasSample = false;
};
