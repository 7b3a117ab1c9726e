// SPDX-License-Identifier: Apache-2.0
// The throughput of a read over time, kept in comment lines of its map file
// so that the map alone can be drawn as a report later: one line per run
// ("# kivctl run: ...") and one per sample ("# kivctl rate: ..."). GNU
// ddrescue and its tools skip comment lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivctl
{

class RateLog
{
  public:
    struct Sample {
        double seconds; // since the run began
        int64_t bytes;  // finished in this run by then
    };
    struct Run {
        std::string start; // local time text
        std::vector<Sample> samples;
    };

    // The runs recorded in a map file's text (none when it has no such lines).
    static RateLog Parse(const std::string &mapText);

    // A new run begins now; the earlier ones stay.
    void StartRun(const std::string &startTime);
    // Called often; a sample is kept every interval, and the interval doubles
    // whenever a run would hold more than kMaxSamples.
    void Offer(double seconds, int64_t bytes);
    // The last figure of the current run, kept whatever the interval.
    void Close(double seconds, int64_t bytes);

    const std::vector<Run> &Runs() const { return m_runs; }
    // The comment lines, each ending in a newline.
    std::string Lines() const;

    static constexpr size_t kMaxSamples = 300;
    static constexpr size_t kMaxRuns = 8;

  private:
    std::vector<Run> m_runs;
    double m_interval = 1.0;
    double m_next = 0;
};

} // namespace kivctl
