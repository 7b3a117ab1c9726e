// Reads the library's trace as it streams by and picks out what kivctl
// needs from it: the unit lines (the only place a unit's address shows), the
// markers counted in the progress line, operation ends, and the last line
// that says why something failed. The trace has no framing: lines, markers
// and single letters follow each other, split anywhere by the pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivctl
{

struct TraceCounts {
    int64_t gaps = 0;              // "R=..(exp:..); ": data at another address than expected
                                   // (other than the address just asked for)
    int64_t sends = 0;             // "\nS=..; ": a request sent to a new address
    int64_t repeats = 0;           // "s": a request sent again to the same address
    int64_t statusRequests = 0;    // "\nSent Status request to"
    int64_t acks = 0;              // "\nStrmPktCmd_AccessData Response Error: N"
    int64_t ackErrors = 0;         // of those, the ones with N other than 0 (and 4)
    int64_t firstAckError = 0;     // N of the first of them
    int64_t firstAckErrorLba = -1; // the address of the request sent last before it
    int64_t completions = 0;       // "\nOperation is completed. Error: N"
    int64_t lastResult = -1;       // N of the last completion
    int64_t lastSentLba = -1;      // the address of the request sent last
};

class TraceScanner
{
  public:
    // Scans `len` bytes; appends to *keep what belongs in the trace file
    // (everything but kivctl's own sync markers).
    void Feed(const char *data, size_t len, std::string *keep);

    // Counts so far; a run of "s" whose end has not arrived yet is included.
    TraceCounts Counts() const;
    // Dotted addresses of the units, in the order of their first unit line:
    // the order of the library's unit registry.
    const std::vector<std::string> &UnitAddresses() const { return m_units; }
    const std::string &LastFailureLine() const { return m_lastFailure; }
    uint64_t SyncSeen() const { return m_syncSeen; }

    // The marker kivctl writes to find out that everything before it was scanned.
    static std::string SyncMarker(uint64_t seq);

  private:
    enum class Field { None, Completion, Ack, SentLba, UnitHeader };
    void Scan(char c);
    void MatchSuffixes();
    void ScanField(char c);
    void EndNumber(int64_t value);
    void ScanRepeat(char c);
    void EndLine();
    void AddUnit(const std::string &header);

    TraceCounts m_counts;
    std::string m_tail;  // the last few characters, for the suffix tests
    std::string m_line;  // the current line, bounded
    std::string m_field; // the number or unit header being read
    Field m_fieldKind = Field::None;
    char m_prev = '\n';
    int64_t m_lastSentLba = -1;
    int64_t m_pendingRepeats = 0;
    bool m_inMarker = false;
    std::string m_marker;
    uint64_t m_syncSeen = 0;
    std::vector<std::string> m_units;
    std::string m_lastFailure;
};

} // namespace kivctl
