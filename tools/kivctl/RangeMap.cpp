// SPDX-License-Identifier: Apache-2.0
#include "RangeMap.h"

#include <algorithm>
#include <iterator>

namespace kivctl
{

// Keeps the status of every position in [0, size) as a map from each run's start to its status. A
// lookup steps back from upper_bound, and a run lasts until the next key or the size. Set splits
// and merges runs so that neighbours keep different statuses, while CountIn, FindFirst and Runs
// walk from run to run rather than unit by unit.
RangeMap::RangeMap(int64_t size, char status) : m_size(std::max<int64_t>(size, 0))
{
    if (m_size > 0) {
        m_runs[0] = status;
    }
}

void RangeMap::Set(int64_t start, int64_t length, char status)
{
    const int64_t from = std::max<int64_t>(start, 0);
    const int64_t to = std::min<int64_t>(start + length, m_size);
    if (from >= to) {
        return;
    }
    // The status that resumes at `to` once [from, to) is overwritten.
    const char after = At(to - 1);
    m_runs.erase(m_runs.lower_bound(from), m_runs.lower_bound(to));
    // With ten units all '?', Set(3, 4, '+') finds no key at 7 and adds 7 -> '?'; without that key
    // units 7 to 9 would read as '+'.
    if (to < m_size && m_runs.find(to) == m_runs.end()) {
        m_runs[to] = after;
    }
    m_runs[from] = status;
    // Merge with the neighbours of the same status.
    auto it = m_runs.find(from);
    auto next = std::next(it);
    if (next != m_runs.end() && next->second == status) {
        m_runs.erase(next);
    }
    // When the run before has the same status, dropping the new key is enough: that run then
    // reaches over it.
    if (it != m_runs.begin() && std::prev(it)->second == status) {
        m_runs.erase(it);
    }
}

char RangeMap::At(int64_t pos) const
{
    auto it = m_runs.upper_bound(pos);
    // No run starts at or before pos when the map is empty or pos is negative.
    return it == m_runs.begin() ? kNotTried : std::prev(it)->second;
}

int64_t RangeMap::RunEnd(int64_t pos) const
{
    auto it = m_runs.upper_bound(pos);
    return it == m_runs.end() ? m_size : it->first;
}

int64_t RangeMap::CountIn(int64_t start, int64_t length, char status) const
{
    const int64_t from = std::max<int64_t>(start, 0);
    const int64_t to = std::min<int64_t>(start + length, m_size);
    int64_t n = 0;
    for (int64_t pos = from; pos < to;) {
        const int64_t end = std::min(RunEnd(pos), to);
        if (At(pos) == status) {
            n += end - pos;
        }
        pos = end;
    }
    return n;
}

int64_t RangeMap::Count(char status) const
{
    return CountIn(0, m_size, status);
}

int64_t RangeMap::FindFirst(int64_t pos, char status) const
{
    for (pos = std::max<int64_t>(pos, 0); pos < m_size; pos = RunEnd(pos)) {
        if (At(pos) == status) {
            return pos;
        }
    }
    return m_size;
}

std::vector<RangeMap::Run> RangeMap::Runs() const
{
    std::vector<Run> runs;
    for (auto it = m_runs.begin(); it != m_runs.end(); ++it) {
        const auto next = std::next(it);
        const int64_t end = next == m_runs.end() ? m_size : next->first;
        runs.push_back({it->first, end - it->first, it->second});
    }
    return runs;
}

} // namespace kivctl
