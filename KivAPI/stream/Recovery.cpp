// The recovery timer's setting, its round-trip estimate and its state; the
// engine's use of them is in RecoveryRequests.cpp.
#include "stream/Recovery.h"

#include "KivSettings.h"
#include "platform/Env.h"
#include "trace/Trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{

constexpr size_t kMaxDigits = 9; // far above the range, far below overflow
constexpr size_t kShownBytes = 32;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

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

int32_t Settle(const RecoverySettingText &setting, const char *pszSource)
{
    if (setting.kind == RecoverySettingText::Kind::Unreadable) {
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

bool IsEmptyText(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), IsBlank);
}

} // namespace

bool ParseRecoveryMs(const std::string &text, int32_t *pMs)
{
    size_t first = 0;
    size_t end = text.size();
    while (first < end && IsBlank(text[first])) {
        ++first;
    }
    while (end > first && IsBlank(text[end - 1])) {
        --end;
    }
    if (first == end || end - first > kMaxDigits) {
        return false;
    }
    int32_t v = 0;
    for (size_t i = first; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    if (v > policy::kRecoveryFloorMaxMs) {
        return false;
    }
    *pMs = v;
    return true;
}

int32_t SettleRecoveryFloor(const RecoverySettingText &registry)
{
    RecoverySettingText variable;
    if (plat::GetEnv(kivsettings::kRecoveryVariable, &variable.text) &&
        !IsEmptyText(variable.text)) {
        variable.kind = RecoverySettingText::Kind::Text;
        return Settle(variable, kivsettings::kRecoveryVariable);
    }
    if (registry.kind == RecoverySettingText::Kind::Absent ||
        (registry.kind == RecoverySettingText::Kind::Text && IsEmptyText(registry.text))) {
        return 0;
    }
    return Settle(registry, kivsettings::kRecoveryValue);
}

void CRttEstimator::Reset()
{
    *this = CRttEstimator{};
}

void CRttEstimator::Sample(int64_t nUs)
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

int64_t CRttEstimator::TimeoutUs() const
{
    if (!m_bHasSample) {
        return 0;
    }
    const double spread = std::max(static_cast<double>(policy::kRecoveryClockGranularityUs),
                                   policy::kRecoveryVariationFactor * m_dVariation);
    return static_cast<int64_t>(std::ceil(m_dSmoothed + spread));
}

void CRecoveryTimer::ForgetUnit()
{
    m_RoundTrip.Reset();
    m_DataPause.Reset();
}

void CRecoveryTimer::BeginOperation(int64_t nNowUs)
{
    Disarm();
    m_bFollowing = false;
    m_nSentAtUs = nNowUs;
    m_bSentAgain = false;
    m_nLastDataUs = -1;
    m_nBackoff = 0;
}

void CRecoveryTimer::OnSend(int64_t nNowUs)
{
    if (m_nSentAtUs >= 0) {
        m_bSentAgain = true;
    } else {
        m_nSentAtUs = nNowUs;
        m_bSentAgain = false;
    }
}

// After an answer to a request sent more than once, the longer timeout
// stays until a request sent once is answered: were it to fall back at once,
// a timeout too short for the link would fire anew at every loss, and never
// learn better, since none of its answers gives a sample.
void CRecoveryTimer::OnAnswer(int64_t nNowUs)
{
    if (m_nSentAtUs < 0) {
        return;
    }
    if (!m_bSentAgain) {
        m_RoundTrip.Sample(nNowUs - m_nSentAtUs);
        m_nBackoff = 0;
    }
    m_nSentAtUs = -1;
    m_bSentAgain = false;
}

void CRecoveryTimer::OnData(int64_t nNowUs)
{
    if (m_nLastDataUs >= 0) {
        m_DataPause.Sample(nNowUs - m_nLastDataUs);
    }
    m_nLastDataUs = nNowUs;
}

// The answer comes after the rest of the stream the unit was sending when
// the request reached it: what the host's socket still holds of it, and, for
// a unit that serves requests in turn, all of that stream. Asked again
// meanwhile, a unit that begins anew would do so once more, and one that
// queues would send the whole rest once more for each ask. So the wait
// starts anew while that stream goes on; if the request itself was lost, the
// stream's own end (and its answer) comes no later than the read's end.
void CRecoveryTimer::SeeStream(bool bContinues, int64_t nNowUs)
{
    if (!m_bFollowing || DeadlineUs() == 0) {
        return;
    }
    m_bFollowing = bContinues;
    if (bContinues) {
        Arm(nNowUs);
    }
}

int64_t CRecoveryTimer::TimeoutUs() const
{
    constexpr int64_t kCeilingUs = policy::kRecoveryCeilingMs * 1000;
    const int64_t estimate = std::max<int64_t>(
        {int64_t{FloorMs()} * 1000, m_RoundTrip.TimeoutUs(), m_DataPause.TimeoutUs()});
    int64_t t = std::min(estimate, kCeilingUs);
    for (int32_t i = 0; i < m_nBackoff && t < kCeilingUs; ++i) {
        t = std::min(t * policy::kRecoveryBackoffFactor, kCeilingUs);
    }
    return t;
}

void CRecoveryTimer::BackOff(int64_t nNowUs)
{
    if (TimeoutUs() < policy::kRecoveryCeilingMs * 1000) {
        ++m_nBackoff;
    }
    Arm(nNowUs);
}
