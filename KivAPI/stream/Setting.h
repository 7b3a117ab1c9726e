// SPDX-License-Identifier: Apache-2.0
// A number the host sets for the engine (the recovery timer's floor, the
// queue's bound): the process's variable, else the value under the
// library's registry key, read at every Open.
#pragma once

#include <cstdint>
#include <string>

// A value's text as Open found it in the registry, or as the variable gave it.
struct SettingText {
    enum class Kind : uint8_t { Absent, Unreadable, Text };
    Kind kind = Kind::Absent;
    int error = 0;    // Kind::Unreadable: the registry's error number
    std::string text; // Kind::Text: the value's bytes up to its end
};

// Decimal digits, with blanks around them, from nMin to nMax. False otherwise.
bool ParseDecimal(const std::string &text, int32_t nMin, int32_t nMax, int32_t *pValue);

// The setting in force: the variable pszVariable when it is set and not
// blank (its text goes to *pVariable), else the registry's value unless it
// is absent or blank; null when neither gives one. *ppszSource names where
// it came from, for the trace.
const SettingText *ChooseSetting(const SettingText &registry, const char *pszVariable,
                                 const char *pszValue, SettingText *pVariable,
                                 const char **ppszSource);
