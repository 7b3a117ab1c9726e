// SPDX-License-Identifier: Apache-2.0
// Reading a number the host sets, and choosing between its two places.
#include "stream/Setting.h"

#include "platform/Env.h"

#include <algorithm>

namespace
{

constexpr size_t kMaxDigits = 9; // far above any range, far below overflow

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsEmptyText(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), IsBlank);
}

} // namespace

bool ParseDecimal(const std::string &text, int32_t nMin, int32_t nMax, int32_t *pValue)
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
    if (v < nMin || v > nMax) {
        return false;
    }
    *pValue = v;
    return true;
}

const SettingText *ChooseSetting(const SettingText &registry, const char *pszVariable,
                                 const char *pszValue, SettingText *pVariable,
                                 const char **ppszSource)
{
    if (plat::GetEnv(pszVariable, &pVariable->text) && !IsEmptyText(pVariable->text)) {
        pVariable->kind = SettingText::Kind::Text;
        *ppszSource = pszVariable;
        return pVariable;
    }
    if (registry.kind == SettingText::Kind::Absent ||
        (registry.kind == SettingText::Kind::Text && IsEmptyText(registry.text))) {
        return nullptr;
    }
    *ppszSource = pszValue;
    return &registry;
}
