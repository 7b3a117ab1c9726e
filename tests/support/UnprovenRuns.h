// SPDX-License-Identifier: Apache-2.0
// The runs an unproven write names in the library's trace, one line each:
// what a host must read back before it may call the write done.
#pragma once

#include "KivTracePhrases.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kivtest
{

struct UnprovenRun {
    int64_t lba;
    int64_t count;
};

inline std::vector<UnprovenRun> UnprovenRuns(const std::string &trace)
{
    std::vector<UnprovenRun> runs;
    const std::string phrase = "\n" KIV_TRACE_UNPROVED;
    for (size_t at = trace.find(phrase); at != std::string::npos; at = trace.find(phrase, at + 1)) {
        long long lba = 0;
        long long count = 0;
        if (std::sscanf(trace.c_str() + at + phrase.size(), "%lld" KIV_TRACE_UNPROVED_COUNT "%lld",
                        &lba, &count) == 2)
            runs.push_back({lba, count});
    }
    return runs;
}

inline bool InRuns(const std::vector<UnprovenRun> &runs, int64_t unit)
{
    return std::any_of(runs.begin(), runs.end(), [unit](const UnprovenRun &r) {
        return unit >= r.lba && unit - r.lba < r.count;
    });
}

} // namespace kivtest
