#include "TraceScanner.h"

#include <algorithm>
#include <cstdlib>

namespace kivctl
{
namespace
{

constexpr char kMarkerEdge = '\x1E';
const std::string kMarkerTag = "kivctl-sync:";
constexpr size_t kTailMax = 48;
constexpr size_t kLineMax = 400;
constexpr size_t kFieldMax = 40;

bool EndsWith(const std::string &s, const char *suffix)
{
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsLower(char c)
{
    return c >= 'a' && c <= 'z';
}

// A lone "s" follows the "; " of a request line, a newline, a "." marker or
// another "s"; inside words of the trace's text it follows a letter.
bool StartsMarker(char prev)
{
    return prev == '\n' || prev == ' ' || prev == '.' || prev == ';';
}

} // namespace

std::string TraceScanner::SyncMarker(uint64_t seq)
{
    return std::string(1, kMarkerEdge) + kMarkerTag + std::to_string(seq) + kMarkerEdge;
}

void TraceScanner::Feed(const char *data, size_t len, std::string *keep)
{
    for (size_t i = 0; i < len; ++i) {
        const char c = data[i];
        if (c == kMarkerEdge) {
            if (m_inMarker && m_marker.compare(0, kMarkerTag.size(), kMarkerTag) == 0) {
                m_syncSeen = std::max<uint64_t>(
                    m_syncSeen, std::strtoull(m_marker.c_str() + kMarkerTag.size(), nullptr, 10));
            }
            m_inMarker = !m_inMarker;
            m_marker.clear();
            continue;
        }
        if (m_inMarker) {
            if (m_marker.size() < kFieldMax) {
                m_marker += c;
            }
            continue;
        }
        keep->push_back(c);
        Scan(c);
    }
}

TraceCounts TraceScanner::Counts() const
{
    TraceCounts c = m_counts;
    c.repeats += m_pendingRepeats;
    c.lastSentLba = m_lastSentLba;
    return c;
}

void TraceScanner::Scan(char c)
{
    ScanRepeat(c);
    if (m_fieldKind != Field::None) {
        ScanField(c);
    }
    m_tail.push_back(c);
    if (m_tail.size() > kTailMax) {
        m_tail.erase(0, m_tail.size() - kTailMax);
    }
    MatchSuffixes();
    if (c == '\n') {
        EndLine();
    } else if (m_line.size() < kLineMax) {
        m_line.push_back(c);
    }
    m_prev = c;
}

void TraceScanner::MatchSuffixes()
{
    if (EndsWith(m_tail, "(exp:")) {
        // The first data of every request at a new address show as
        // "R=<its address>(exp:...)" too; only other addresses are gaps.
        const size_t r = m_tail.rfind("R=");
        if (r != std::string::npos &&
            std::strtoll(m_tail.c_str() + r + 2, nullptr, 10) != m_lastSentLba) {
            ++m_counts.gaps;
        }
    } else if (EndsWith(m_tail, "\nS=")) {
        ++m_counts.sends;
        m_fieldKind = Field::SentLba;
        m_field.clear();
    } else if (EndsWith(m_tail, "\nSent Status request to")) {
        ++m_counts.statusRequests;
    } else if (EndsWith(m_tail, "\nStrmPktCmd_AccessData Response Error: ")) {
        ++m_counts.acks;
        m_fieldKind = Field::Ack;
        m_field.clear();
    } else if (EndsWith(m_tail, "\nOperation is completed. Error: ")) {
        m_fieldKind = Field::Completion;
        m_field.clear();
    } else if (EndsWith(m_tail, "\nCKivDataStrm: KIV v")) {
        m_fieldKind = Field::UnitHeader;
        m_field.clear();
    }
}

void TraceScanner::ScanField(char c)
{
    if (m_fieldKind != Field::UnitHeader) {
        if (IsDigit(c) || (c == '-' && m_field.empty())) {
            if (m_field.size() < kFieldMax) {
                m_field += c;
            }
            return;
        }
        EndNumber(std::strtoll(m_field.c_str(), nullptr, 10));
        m_fieldKind = Field::None;
        return;
    }
    // Unit header: "<version hex> <address as one number>:"
    if (c == ':' || c == '\n' || m_field.size() >= kFieldMax) {
        if (c == ':') {
            AddUnit(m_field);
        }
        m_fieldKind = Field::None;
        return;
    }
    m_field += c;
}

void TraceScanner::EndNumber(int64_t value)
{
    switch (m_fieldKind) {
    case Field::Completion:
        ++m_counts.completions;
        m_counts.lastResult = value;
        break;
    case Field::SentLba:
        m_lastSentLba = value;
        break;
    case Field::Ack:
        // Results 0 and 4 count as success.
        if (value != 0 && value != 4) {
            if (m_counts.ackErrors++ == 0) {
                m_counts.firstAckError = value;
                m_counts.firstAckErrorLba = m_lastSentLba;
            }
        }
        break;
    default:
        break;
    }
}

void TraceScanner::ScanRepeat(char c)
{
    if (c == 's' && (m_pendingRepeats > 0 || StartsMarker(m_prev))) {
        ++m_pendingRepeats;
        return;
    }
    if (m_pendingRepeats > 0 && !IsLower(c)) {
        m_counts.repeats += m_pendingRepeats; // a run of markers, not a word
    }
    m_pendingRepeats = 0;
}

void TraceScanner::EndLine()
{
    const size_t failed = m_line.find("failed");
    // The export's own closing line says only that the open failed; the
    // line before it says why.
    if (failed != std::string::npos &&
        m_line.find("CKivDataStrm failed to open") == std::string::npos) {
        // "Opening... " and its kind share the line with what went wrong.
        const size_t dots = m_line.rfind("... ", failed);
        m_lastFailure = dots == std::string::npos ? m_line : m_line.substr(dots + 4);
        while (!m_lastFailure.empty() &&
               (m_lastFailure.back() == ' ' || m_lastFailure.back() == '\r')) {
            m_lastFailure.pop_back();
        }
    }
    m_line.clear();
}

// The address travels as one unsigned number whose least significant byte
// is the address's first byte.
void TraceScanner::AddUnit(const std::string &header)
{
    const size_t space = header.find(' ');
    if (space == std::string::npos || space + 1 >= header.size()) {
        return;
    }
    const std::string number = header.substr(space + 1);
    if (!std::all_of(number.begin(), number.end(), IsDigit) || number.size() > 10) {
        return;
    }
    const unsigned long long v = std::strtoull(number.c_str(), nullptr, 10);
    if (v > 0xFFFFFFFFull) {
        return;
    }
    const std::string dotted = std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
                               "." + std::to_string((v >> 16) & 0xFF) + "." +
                               std::to_string((v >> 24) & 0xFF);
    if (std::find(m_units.begin(), m_units.end(), dotted) == m_units.end()) {
        m_units.push_back(dotted);
    }
}

} // namespace kivctl
