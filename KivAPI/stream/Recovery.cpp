// SPDX-License-Identifier: Apache-2.0
// The recovery timer's setting and its round-trip estimate.
#include "stream/Recovery.h"

#include "KivSettings.h"
#include "stream/Policy.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{

constexpr size_t kShownBytes = 32;

// The text as the trace may show it: outside input, so bytes that are not
// plain printable ASCII (and the quote and backslash) are written as \xNN,
// and a long text is cut, so that it can never pass for a line of its own.
std::string Shown(const std::string &text)
{
    std::string out;
    const size_t n = std::min(text.size(), kShownBytes);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    if (text.size() > n) {
        out += "...";
    }
    return out;
}

int32_t Settle(const SettingText &setting, const char *pszSource)
{
    if (setting.kind == SettingText::Kind::Unreadable) {
        TracePrintf("Recovery timer off: %s cannot be read (error %d)\n", pszSource, setting.error);
        return 0;
    }
    int32_t nMs = 0;
    if (!ParseRecoveryMs(setting.text, &nMs)) {
        TracePrintf("Recovery timer off: %s \"%s\" is not a number of milliseconds from 0 to %d\n",
                    pszSource, Shown(setting.text).c_str(), policy::kRecoveryFloorMaxMs);
        return 0;
    }
    if (nMs > 0) {
        TracePrintf("Recovery timer on: %d ms (%s)\n", nMs, pszSource);
    }
    return nMs;
}

} // namespace

bool ParseRecoveryMs(const std::string &text, int32_t *pMs)
{
    return ParseDecimal(text, 0, policy::kRecoveryFloorMaxMs, pMs);
}

int32_t SettleRecoveryFloor(const SettingText &registry)
{
    SettingText variable;
    const char *pszSource = nullptr;
    const SettingText *pSetting = ChooseSetting(registry, kivsettings::kRecoveryVariable,
                                                kivsettings::kRecoveryValue, &variable, &pszSource);
    return pSetting != nullptr ? Settle(*pSetting, pszSource) : 0;
}

void RttEstimator::Reset()
{
    *this = RttEstimator{};
}

void RttEstimator::Sample(int64_t nUs)
{
    const double r = static_cast<double>(std::max<int64_t>(nUs, 0));
    if (!m_bHasSample) {
        m_dSmoothed = r;
        m_dVariation = r / 2;
        m_bHasSample = true;
        return;
    }
    // The variation first, against the smoothed value before this sample.
    m_dVariation = (1 - policy::kRecoveryVariationGain) * m_dVariation +
                   policy::kRecoveryVariationGain * std::fabs(m_dSmoothed - r);
    m_dSmoothed =
        (1 - policy::kRecoverySmoothingGain) * m_dSmoothed + policy::kRecoverySmoothingGain * r;
}

int64_t RttEstimator::TimeoutUs() const
{
    if (!m_bHasSample) {
        return 0;
    }
    const double spread = std::max(static_cast<double>(policy::kRecoveryClockGranularityUs),
                                   policy::kRecoveryVariationFactor * m_dVariation);
    return static_cast<int64_t>(std::ceil(m_dSmoothed + spread));
}
