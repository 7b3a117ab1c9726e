// SPDX-License-Identifier: Apache-2.0
// Reads the library's trace as it streams by and picks out what kivctl
// needs from it: the unit lines (the only place a unit's address shows), the
// markers counted in the progress line, operation ends, and the last line
// that says why something failed. The trace has no framing: lines, markers
// and single letters follow each other, split anywhere by the pipe.
//
// Parts of the trace come from the units (their texts). A unit line and the
// lines kivctl acts on are taken only whole and in their exact form, and
// kivctl's own sync markers carry a key of this run that no unit can know,
// so text that a unit smuggles into the trace moves nothing here.
#pragma once

#include "KivAPI.h"
#include "LossLedger.h"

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
    // "\nRecovery request: <reason>; " before a send: the library's recovery
    // timer asked again (counted among the sends and repeats above as well).
    int64_t recoveryRequests = 0;
    int64_t recoverySends = 0; // of them, the ones traced as "\nS=..; "
    // The first sends of kivctl's own operations (ExpectOwnSend), counted
    // among the sends and repeats above as well; ownRepeats of them were
    // traced as "s", their address being the last one sent.
    int64_t ownSends = 0;
    int64_t ownRepeats = 0;
    LossCounts losses;
};

// The runs a write named before its completion line when the unit's answers
// could not prove them stored ("\nWrite not proven: LBA=<lba> Count=<n>").
struct UnprovenRun {
    int64_t lba;
    int64_t count;
    bool operator==(const UnprovenRun &) const = default;
};

struct UnprovenList {
    std::vector<UnprovenRun> runs;
    // False when a line began with the phrase but was not in its exact form,
    // or when there were more lines than the library writes: the list cannot
    // be relied on, and whoever reads it back must take the whole write.
    bool exact = true;
    // The completion line they came before (TraceCounts::completions then);
    // 0: no completion yet.
    int64_t completion = 0;
};

// The chunks of kivctl's last operation that the unit refused, by the
// address of each ("\nS=<lba>; " sent last before its acknowledgement).
struct RefusedChunks {
    std::vector<int64_t> lbas;
    bool exact = true; // false: more than were kept
};

class TraceScanner
{
  public:
    // With a sync marker key of its own, drawn at random.
    TraceScanner();
    explicit TraceScanner(const std::string &markerKey);

    // Scans `len` bytes; appends to *keep what belongs in the trace file
    // (everything but kivctl's own sync markers).
    void Feed(const char *data, size_t len, std::string *keep);

    // The next send traced is kivctl's own request beginning an operation
    // (a write when `write`), whatever letter it is traced with.
    void ExpectOwnSend(bool write);

    // Counts so far; a run of "s" whose end has not arrived yet is included.
    TraceCounts Counts() const;
    // Dotted addresses of the units, in the order of their first unit line:
    // the order of the library's unit registry.
    std::vector<std::string> UnitAddresses() const;
    // The address of the unit at registry index `index`, when the unit line
    // at that place agrees with the unit's record; empty otherwise.
    std::string AddressOf(size_t index, const KivInfo &info) const;
    const std::string &LastFailureLine() const { return m_lastFailure; }
    // The runs named before the last completion line (none for most).
    const UnprovenList &LastUnproven() const { return m_lastUnproven; }
    const RefusedChunks &Refused() const { return m_refused; }
    uint64_t SyncSeen() const { return m_syncSeen; }

    // The marker kivctl writes to find out that everything before it was scanned.
    std::string SyncMarker(uint64_t seq) const;

  private:
    struct Unit {
        std::string address;
        std::string lines; // the unit line without the address, control bytes escaped
    };
    enum class Field { None, SentLba, GapExpected };
    enum class UnitPart { None, AfterHeader, AfterZek };

    void FeedChar(char c, std::string *keep);
    bool ExtendsMarker(char c) const;
    void EndMarker();
    void Scan(char c);
    void MatchSuffixes();
    void ScanField(char c);
    void ScanRepeat(char c);
    void NoteSend(int64_t lba, bool repeat);
    void EndLine();
    bool ScanUnitLine(const std::string &line);
    bool ScanResultLine(const std::string &line);
    bool ScanUnprovenLine(const std::string &line);
    bool ScanLedgerLine(const std::string &line);
    void NoteRefused(int64_t result);
    void NoteFailure(const std::string &line);
    void AddUnit(const std::string &address, const std::string &lines);

    const std::string m_markerPrefix; // edge, tag, key, ':'
    std::string m_marker;             // a marker begun, not yet complete
    uint64_t m_syncSeen = 0;

    TraceCounts m_counts;
    std::string m_tail; // the last few characters, for the suffix tests
    std::string m_line; // the current line, bounded
    bool m_lineTooLong = false;
    std::string m_field; // the number being read
    Field m_fieldKind = Field::None;
    char m_prev = '\n';
    int64_t m_lastSentLba = -1;
    int64_t m_pendingRepeats = 0;
    bool m_recoveryLead = false;   // the next send line is a recovery request's
    bool m_sendIsRecovery = false; // the send line being read is a recovery request's
    bool m_ownNext = false;        // the next send is kivctl's own
    bool m_ownWrite = false;
    int64_t m_gapAt = 0; // the address of the gap line being read
    LossLedger m_ledger;
    RefusedChunks m_refused;

    UnitPart m_unitPart = UnitPart::None;
    Unit m_pendingUnit;
    std::vector<Unit> m_units;
    std::string m_lastFailure;
    UnprovenList m_unproven; // lines since the last completion
    UnprovenList m_lastUnproven;
};

// A text of a unit record as the library traces it: up to its terminator or
// the end of its space, with control bytes written as \xNN.
std::string TraceText(const char *field, size_t space);

} // namespace kivctl
