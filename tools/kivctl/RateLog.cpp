// SPDX-License-Identifier: Apache-2.0
#include "RateLog.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace kivctl
{
namespace
{

// Turns throughput samples into tagged comment lines and back. Parse rebuilds the earlier runs
// from a map's text, StartRun adds the current one, Offer and Close append to it, and Lines writes
// them all out. Reader and writer share the two tags, so changing one makes lines already stored
// unreadable.
const char *const kRunTag = "# kivctl run: start=";
const char *const kRateTag = "# kivctl rate: ";

} // namespace

RateLog RateLog::Parse(const std::string &text)
{
    RateLog log;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.compare(0, std::strlen(kRunTag), kRunTag) == 0) {
            log.m_runs.push_back({line.substr(std::strlen(kRunTag)), {}});
            continue;
        }
        // A sample ahead of the first run line has no run to join and is dropped.
        if (line.compare(0, std::strlen(kRateTag), kRateTag) != 0 || log.m_runs.empty()) {
            continue;
        }
        double s = 0;
        long long b = 0;
        if (std::sscanf(line.c_str() + std::strlen(kRateTag), "s=%lf bytes=%lld", &s, &b) == 2 &&
            s >= 0 && b >= 0 && log.m_runs.back().samples.size() < kMaxSamples * 2) {
            log.m_runs.back().samples.push_back({s, b});
        }
    }
    // The oldest runs stand first, so they go first.
    while (log.m_runs.size() > kMaxRuns) {
        log.m_runs.erase(log.m_runs.begin());
    }
    return log;
}

void RateLog::StartRun(const std::string &startTime)
{
    m_runs.push_back({startTime, {{0, 0}}});
    while (m_runs.size() > kMaxRuns) {
        m_runs.erase(m_runs.begin());
    }
    m_interval = 1.0;
    m_next = m_interval;
}

void RateLog::Offer(double seconds, int64_t bytes)
{
    if (m_runs.empty() || seconds < m_next) {
        return;
    }
    std::vector<Sample> &s = m_runs.back().samples;
    s.push_back({seconds, bytes});
    // Counted from this sample, so a late call delays the next one instead of causing a burst.
    m_next = seconds + m_interval;
    if (s.size() > kMaxSamples) {
        // Every other sample goes, the first and the newest stay.
        std::vector<Sample> kept;
        // At 301 samples, indexes 0, 2, ... 300 keep 151 with the newest among them, and the first
        // thinning takes the interval from 1 s to 2 s.
        for (size_t i = 0; i < s.size(); i += 2) {
            kept.push_back(s[i]);
        }
        if (kept.back().seconds != s.back().seconds) {
            kept.push_back(s.back());
        }
        s.swap(kept);
        m_interval *= 2;
    }
}

void RateLog::Close(double seconds, int64_t bytes)
{
    if (m_runs.empty()) {
        return;
    }
    std::vector<Sample> &s = m_runs.back().samples;
    // A time not past the last sample's corrects that sample, so times never run backwards.
    if (!s.empty() && s.back().seconds >= seconds) {
        s.back().bytes = bytes;
        return;
    }
    s.push_back({seconds, bytes});
}

std::string RateLog::Lines() const
{
    std::string out;
    char buf[96];
    for (const Run &r : m_runs) {
        out += kRunTag + r.start + "\n";
        for (const Sample &s : r.samples) {
            std::snprintf(buf, sizeof buf, "%ss=%.1f bytes=%" PRId64 "\n", kRateTag, s.seconds,
                          s.bytes);
            out += buf;
        }
    }
    return out;
}

} // namespace kivctl
