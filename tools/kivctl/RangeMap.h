// SPDX-License-Identifier: Apache-2.0
// The state of every unit of a run, as runs of equal status: the map that
// the map file stores. Positions are unit numbers from the run's start.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace kivctl
{

// GNU ddrescue's status characters, of which kivctl uses three.
constexpr char kNotTried = '?';
constexpr char kFinished = '+';
constexpr char kBad = '-';

class RangeMap
{
  public:
    struct Run {
        int64_t start;
        int64_t length;
        char status;
        bool operator==(const Run &) const = default;
    };

    explicit RangeMap(int64_t size = 0, char status = kNotTried);

    int64_t Size() const { return m_size; }
    // Clipped to [0, Size()).
    void Set(int64_t start, int64_t length, char status);
    char At(int64_t pos) const;
    int64_t Count(char status) const;
    int64_t CountIn(int64_t start, int64_t length, char status) const;
    // First position >= pos with this status; Size() when there is none.
    int64_t FindFirst(int64_t pos, char status) const;
    // End of the run that holds pos.
    int64_t RunEnd(int64_t pos) const;
    std::vector<Run> Runs() const;

  private:
    // Start of each run -> its status; neighbours always differ.
    std::map<int64_t, char> m_runs;
    int64_t m_size;
};

} // namespace kivctl
