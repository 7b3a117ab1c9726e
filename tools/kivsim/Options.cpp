// SPDX-License-Identifier: Apache-2.0
#include "Options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <sstream>

namespace kivsim
{
namespace
{

// Turns option texts into bad ranges, summary entries and fault rules. The public parsers split
// their text at separators, pass whole numbers through ParseInt and write to the caller's object
// after all checks have passed, so a false return leaves it unchanged. ParseInt takes decimal, 0x
// hexadecimal and leading-0 octal, so "010" is 8, and refuses trailing characters and values out
// of range.
bool ParseInt(const std::string &s, int64_t *out)
{
    if (s.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string p;
    while (std::getline(in, p, sep)) {
        parts.push_back(p);
    }
    // getline yields no empty part after a final separator. Adding it makes "1:2:" three parts,
    // the last of which ParseInt then refuses.
    if (!s.empty() && s.back() == sep) {
        parts.emplace_back();
    }
    return parts;
}

bool ParseKind(const std::string &s, int *first, int *last)
{
    // The order must follow Kind, because the position found here indexes the fault arrays.
    static const char *names[kKindCount] = {"data", "response", "status", "announcement"};
    if (s == "all") {
        *first = 0;
        *last = kKindCount - 1;
        return true;
    }
    for (int k = 0; k < kKindCount; ++k) {
        if (s == names[k]) {
            *first = *last = k;
            return true;
        }
    }
    return false;
}

// "=PROB", "@N,N", or "=PROB@N,N" into a rule.
bool ParseRuleBody(const std::string &body, FaultRule *rule)
{
    // "=0.5@3,7" splits into "=0.5" and the ordinals 3 and 7. Without an '@', substr takes the
    // whole body as the probability.
    const size_t at = body.find('@');
    const std::string prob = body.substr(0, at);
    if (!prob.empty()) {
        char *end = nullptr;
        rule->probability = std::strtod(prob.c_str() + 1, &end);
        if (prob[0] != '=' || *end != '\0' || rule->probability < 0.0 || rule->probability > 1.0) {
            return false;
        }
    }
    if (at != std::string::npos) {
        for (const std::string &n : Split(body.substr(at + 1), ',')) {
            int64_t v = 0;
            if (!ParseInt(n, &v) || v < 1) {
                return false;
            }
            rule->at.push_back(v);
        }
    }
    // A rule that could never hit is an error: "=0" and a bare "@" are refused, while "=0@3"
    // passes because of its ordinal.
    return rule->Active();
}

} // namespace

bool ParseBadRange(const std::string &text, BadRange *out)
{
    const std::vector<std::string> p = Split(text, ':');
    // The last two entries are defaults that stay when the text is short: "100:8:3" means status
    // 0xE0 in the 512-byte space. To give the unit size, the status must be given as well.
    int64_t v[5] = {0, 0, 0, 0xE0, 512};
    if (p.size() < 3 || p.size() > 5) {
        return false;
    }
    for (size_t i = 0; i < p.size(); ++i) {
        if (!ParseInt(p[i], &v[i])) {
            return false;
        }
    }
    // These bounds come before the narrowing casts below, which would otherwise cut a code such as
    // 0x10001 down to 1.
    if (v[0] < 0 || v[1] < 1 || v[2] < 0 || v[2] > 0xFFFF || v[3] < 0 || v[3] > 0xFF ||
        (v[4] != 512 && v[4] != 1)) {
        return false;
    }
    *out = BadRange{v[0], v[1], static_cast<uint16_t>(v[2]), static_cast<uint8_t>(v[3]),
                    static_cast<int>(v[4])};
    return true;
}

bool ParseSummary(const std::string &text, SummaryEntry *out)
{
    const std::vector<std::string> p = Split(text, ':');
    int64_t type = 0;
    int64_t value = 0;
    // Only the type must fit a byte; the value may be negative.
    if (p.size() != 2 || !ParseInt(p[0], &type) || !ParseInt(p[1], &value) || type < 0 ||
        type > 0xFF) {
        return false;
    }
    *out = SummaryEntry{static_cast<uint8_t>(type), value};
    return true;
}

bool ParseFault(const std::string &text, Faults *faults, FaultRule KindFaults::*pick)
{
    std::string s = text;
    auto *set = &faults->toHost;
    if (s.rfind("in:", 0) == 0) {
        set = &faults->fromHost;
        s = s.substr(3);
    } else if (s.rfind("out:", 0) == 0) {
        s = s.substr(4);
    }
    const size_t cut = s.find_first_of("=@");
    int first = 0;
    int last = 0;
    FaultRule rule;
    if (cut == std::string::npos || !ParseKind(s.substr(0, cut), &first, &last) ||
        !ParseRuleBody(s.substr(cut), &rule)) {
        return false;
    }
    // The whole rule is replaced, not merged: "data=0.1" followed by "data@3" for the same pick
    // leaves just the ordinal 3.
    for (int k = first; k <= last; ++k) {
        (*set)[static_cast<size_t>(k)].*pick = rule;
    }
    return true;
}

} // namespace kivsim
