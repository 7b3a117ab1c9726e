// SPDX-License-Identifier: Apache-2.0
#include "TraceScanner.h"

#include "KivTracePhrases.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kivctl
{
namespace
{

constexpr char kMarkerEdge = '\x1E';
const std::string kMarkerTag = "kivctl-sync:";
constexpr size_t kSeqDigitsMax = 20;
constexpr size_t kTailMax = 48;
// The longest line of the trace is a unit's source line with every byte of
// its texts escaped (about 2400 characters).
constexpr size_t kLineMax = 4096;
constexpr size_t kFieldMax = 40;
// Refused chunks kept of one operation; a write of more is located no finer
// than its piece.
constexpr size_t kRefusedMax = 8192;

// The library's phrases, as it prints them.
const std::string kUnitHeader = KIV_TRACE_UNIT_HEADER;
const std::string kZekPrefix = KIV_TRACE_UNIT_ZEK;
const std::string kTerminalTag = KIV_TRACE_UNIT_TERMINAL;
const std::string kSourcePrefix = KIV_TRACE_UNIT_SOURCE;
const std::string kAckPrefix = KIV_TRACE_ACCESS_RESULT;
const std::string kCompletionPrefix = KIV_TRACE_COMPLETED;
const std::string kUnprovenPrefix = KIV_TRACE_UNPROVED;
const std::string kUnprovenCount = KIV_TRACE_UNPROVED_COUNT;
const std::string kDroppedPrefix = KIV_TRACE_DROPPED;
const std::string kStatusReport = KIV_TRACE_STATUS_REPORT;
const std::string kStaleAnswer = KIV_TRACE_STALE_ANSWER;
constexpr int64_t kStatusIdle = 1;    // the unit has no request: it was lost
constexpr int64_t kStatusWorking = 2; // no send follows
static_assert(sizeof KIV_TRACE_REPEAT == 2, "a repeat is one letter");
constexpr char kRepeat = KIV_TRACE_REPEAT[0];
// The tail holds the longest phrase matched at its end.
static_assert(sizeof "\n" KIV_TRACE_STATUS_REQUEST <= kTailMax &&
                  sizeof "\n" KIV_TRACE_RECOVERY_REQUEST <= kTailMax,
              "the tail holds every suffix");

bool EndsWith(const std::string &s, const char *suffix)
{
    const size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool StartsWith(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsLower(char c)
{
    return c >= 'a' && c <= 'z';
}
bool IsUpperHex(char c)
{
    return IsDigit(c) || (c >= 'A' && c <= 'F');
}

// A lone "s" follows the "; " of a request line, a newline, a "." marker or
// another "s"; inside words of the trace's text it follows a letter.
bool StartsMarker(char prev)
{
    return prev == '\n' || prev == ' ' || prev == '.' || prev == ';';
}

std::string NewMarkerKey()
{
    std::random_device rd;
    char key[24];
    std::snprintf(key, sizeof key, "%08x%08x", static_cast<unsigned>(rd()),
                  static_cast<unsigned>(rd()));
    return key;
}

std::string Escaped(unsigned char c)
{
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02X", c);
    return esc;
}

// The bytes the library escapes: C0, DEL and the C1 range.
bool IsControl(unsigned char c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The library escapes control bytes in the texts it traces; one that does
// not may let them through. Escaping what came makes both read the same.
std::string EscapeControls(const std::string &s)
{
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        out += IsControl(c) ? Escaped(c) : std::string(1, ch);
    }
    return out;
}

// Reads a number in the exact form printf gives it: digits (upper-case hex
// or decimal) without leading zeros, at most maxDigits of them. Advances *pos.
bool ReadNumber(const std::string &s, size_t *pos, bool hex, size_t maxDigits, uint64_t *value)
{
    const size_t start = *pos;
    uint64_t v = 0;
    while (*pos < s.size() && *pos - start < maxDigits &&
           (hex ? IsUpperHex(s[*pos]) : IsDigit(s[*pos]))) {
        const char c = s[*pos];
        const unsigned digit = IsDigit(c) ? unsigned(c - '0') : unsigned(c - 'A' + 10);
        v = v * (hex ? 16 : 10) + digit;
        ++*pos;
    }
    const size_t digits = *pos - start;
    if (digits == 0 || (digits > 1 && s[start] == '0') ||
        (*pos < s.size() && (hex ? IsUpperHex(s[*pos]) : IsDigit(s[*pos])))) {
        return false;
    }
    *value = v;
    return true;
}

bool Expect(const std::string &s, size_t *pos, const std::string &text)
{
    if (s.compare(*pos, text.size(), text) != 0) {
        return false;
    }
    *pos += text.size();
    return true;
}

// "CKivDataStrm: KIV v<hex> <address>: <texts> (M<n>/<n>/<n>)": the address
// as one decimal number, and the line without it for comparing.
bool ParseUnitHeader(const std::string &line, uint32_t *addr, std::string *rest)
{
    size_t pos = 0;
    uint64_t version = 0, a = 0;
    if (!Expect(line, &pos, kUnitHeader) || !ReadNumber(line, &pos, true, 4, &version) ||
        !Expect(line, &pos, " ")) {
        return false;
    }
    const size_t addrStart = pos;
    if (!ReadNumber(line, &pos, false, 10, &a) || a > 0xFFFFFFFFull || !Expect(line, &pos, ": ")) {
        return false;
    }
    // The texts may hold anything printable, "(M" and ")" too: the triple
    // is the last thing on the line.
    const size_t triple = line.rfind(" (M");
    if (triple == std::string::npos || triple < pos || line.back() != ')') {
        return false;
    }
    size_t t = triple + 3;
    uint64_t m1 = 0, m2 = 0, m3 = 0;
    if (!ReadNumber(line, &t, false, 5, &m1) || m1 > 0xFFFF || !Expect(line, &t, "/") ||
        !ReadNumber(line, &t, false, 3, &m2) || m2 > 0xFF || !Expect(line, &t, "/") ||
        !ReadNumber(line, &t, false, 3, &m3) || m3 > 0xFF || t + 1 != line.size()) {
        return false;
    }
    *addr = static_cast<uint32_t>(a);
    *rest = line.substr(0, addrStart) + line.substr(pos);
    return true;
}

bool IsZekLine(const std::string &line)
{
    size_t pos = 0;
    uint64_t v = 0;
    return Expect(line, &pos, kZekPrefix) && ReadNumber(line, &pos, true, 8, &v) &&
           Expect(line, &pos, kTerminalTag) && ReadNumber(line, &pos, true, 8, &v) &&
           pos == line.size();
}

bool IsSourceLine(const std::string &line)
{
    return StartsWith(line, kSourcePrefix) &&
           line.find(' ', kSourcePrefix.size()) != std::string::npos;
}

// "<prefix><number>" and nothing else; the number as %d prints it.
bool ParseResultLine(const std::string &line, const std::string &prefix, int64_t *value)
{
    size_t pos = 0;
    if (!Expect(line, &pos, prefix)) {
        return false;
    }
    const bool negative = pos < line.size() && line[pos] == '-';
    pos += negative ? 1 : 0;
    uint64_t v = 0;
    if (!ReadNumber(line, &pos, false, 10, &v) || pos != line.size() || v > 0x80000000ull) {
        return false;
    }
    *value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

// "<phrase><lba> Count=<units>" and nothing else: an LBA of 0 or more, a
// count of 1 or more, the run within the 64-bit address space.
bool ParseUnprovenLine(const std::string &line, UnprovenRun *run)
{
    size_t pos = 0;
    uint64_t lba = 0, count = 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (!Expect(line, &pos, kUnprovenPrefix) || !ReadNumber(line, &pos, false, 19, &lba) ||
        !Expect(line, &pos, kUnprovenCount) || !ReadNumber(line, &pos, false, 19, &count) ||
        pos != line.size() || lba > kMax || count == 0 || count > kMax - lba) {
        return false;
    }
    *run = {static_cast<int64_t>(lba), static_cast<int64_t>(count)};
    return true;
}

std::string Dotted(uint32_t v)
{
    // The address travels as one number whose least significant byte is
    // the address's first byte.
    return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 24) & 0xFF);
}

std::string Hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

// The unit line the library writes for this record, without the address,
// in the form the scanner keeps of it.
std::string ExpectedLines(const KivInfo &info)
{
    return kUnitHeader + Hex(info.wKivVersion) + " " +
           TraceText(info.szKivStr1, sizeof info.szKivStr1) + " " +
           TraceText(info.szKivStr2, sizeof info.szKivStr2) + " (M" + std::to_string(info.wM1) +
           "/" + std::to_string(info.bM2) + "/" + std::to_string(info.bM3) + ")\n" + kZekPrefix +
           Hex(info.dwZek) + kTerminalTag + Hex(info.dwKivTerminal) + "\n" + kSourcePrefix +
           TraceText(info.szSourceStr1, sizeof info.szSourceStr1) + " " +
           TraceText(info.szSourceStr2, sizeof info.szSourceStr2);
}

} // namespace

std::string TraceText(const char *field, size_t space)
{
    std::string text;
    for (size_t i = 0; i < space && field[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        text += IsControl(c) ? Escaped(c) : std::string(1, field[i]);
    }
    return text;
}

TraceScanner::TraceScanner() : TraceScanner(NewMarkerKey()) {}

TraceScanner::TraceScanner(const std::string &markerKey)
    : m_markerPrefix(std::string(1, kMarkerEdge) + kMarkerTag + markerKey + ":")
{
}

std::string TraceScanner::SyncMarker(uint64_t seq) const
{
    return m_markerPrefix + std::to_string(seq) + kMarkerEdge;
}

void TraceScanner::Feed(const char *data, size_t len, std::string *keep)
{
    for (size_t i = 0; i < len; ++i) {
        FeedChar(data[i], keep);
    }
}

// A marker is taken only whole and with this run's key. Anything else that
// begins like one (the marker byte in a unit's text, say) is trace.
void TraceScanner::FeedChar(char c, std::string *keep)
{
    if (!m_marker.empty()) {
        if (ExtendsMarker(c)) {
            if (c == kMarkerEdge) {
                EndMarker();
            } else {
                m_marker += c;
            }
            return;
        }
        // None of the bytes held is a marker edge but the first, so none
        // of them can begin another marker.
        const std::string held = std::move(m_marker);
        m_marker.clear();
        for (const char h : held) {
            keep->push_back(h);
            Scan(h);
        }
    }
    if (c == kMarkerEdge) {
        m_marker.assign(1, c);
        return;
    }
    keep->push_back(c);
    Scan(c);
}

bool TraceScanner::ExtendsMarker(char c) const
{
    const size_t n = m_marker.size();
    if (n < m_markerPrefix.size()) {
        return c == m_markerPrefix[n];
    }
    const size_t digits = n - m_markerPrefix.size();
    if (c == kMarkerEdge) {
        return digits > 0;
    }
    return IsDigit(c) && digits < kSeqDigitsMax;
}

void TraceScanner::EndMarker()
{
    uint64_t seq = 0;
    for (size_t i = m_markerPrefix.size(); i < m_marker.size(); ++i) {
        const uint64_t digit = static_cast<uint64_t>(m_marker[i] - '0');
        seq = seq > (UINT64_MAX - digit) / 10 ? UINT64_MAX : seq * 10 + digit;
    }
    m_syncSeen = std::max(m_syncSeen, seq);
    m_marker.clear();
}

void TraceScanner::ExpectOwnSend(bool write)
{
    m_ownNext = true;
    m_ownWrite = write;
}

TraceCounts TraceScanner::Counts() const
{
    TraceCounts c = m_counts;
    c.repeats += m_pendingRepeats;
    if (m_ownNext && m_pendingRepeats > 0) {
        ++c.ownSends;
        ++c.ownRepeats;
    }
    c.lastSentLba = m_lastSentLba;
    c.losses = m_ledger.Counts();
    return c;
}

void TraceScanner::NoteSend(int64_t lba, bool repeat)
{
    if (!m_ownNext) {
        // The recovery timer's request asks again for the same data whatever
        // its address.
        m_ledger.Send(lba, !repeat && !m_sendIsRecovery);
        return;
    }
    m_ownNext = false;
    m_refused = RefusedChunks();
    ++m_counts.ownSends;
    m_counts.ownRepeats += repeat ? 1 : 0;
    m_ledger.OwnSend(lba, m_ownWrite);
}

std::vector<std::string> TraceScanner::UnitAddresses() const
{
    std::vector<std::string> addrs;
    for (const Unit &u : m_units) {
        addrs.push_back(u.address);
    }
    return addrs;
}

std::string TraceScanner::AddressOf(size_t index, const KivInfo &info) const
{
    if (index >= m_units.size() || m_units[index].lines != ExpectedLines(info)) {
        return "";
    }
    return m_units[index].address;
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
    } else {
        m_lineTooLong = true;
    }
    m_prev = c;
}

void TraceScanner::MatchSuffixes()
{
    if (EndsWith(m_tail, KIV_TRACE_GAP_EXPECTED)) {
        // The first data of every request at a new address show as
        // "R=<its address>(exp:...)" too; only other addresses are gaps.
        const size_t r = m_tail.rfind(KIV_TRACE_GAP);
        const int64_t at =
            r == std::string::npos
                ? m_lastSentLba
                : std::strtoll(m_tail.c_str() + r + sizeof KIV_TRACE_GAP - 1, nullptr, 10);
        if (at != m_lastSentLba) {
            ++m_counts.gaps;
        }
        m_gapAt = at;
        m_fieldKind = Field::GapExpected;
        m_field.clear();
    } else if (EndsWith(m_tail, "\n" KIV_TRACE_SEND)) {
        ++m_counts.sends;
        m_sendIsRecovery = m_recoveryLead;
        if (m_recoveryLead) {
            ++m_counts.recoverySends;
            m_recoveryLead = false;
        }
        m_fieldKind = Field::SentLba;
        m_field.clear();
    } else if (EndsWith(m_tail, "\n" KIV_TRACE_STATUS_REQUEST)) {
        ++m_counts.statusRequests;
    } else if (EndsWith(m_tail, "\n" KIV_TRACE_RECOVERY_REQUEST)) {
        // The library writes the reason and its send line in one piece;
        // unit texts reach the trace escaped, so none begins a line.
        ++m_counts.recoveryRequests;
        m_recoveryLead = true;
    }
}

void TraceScanner::ScanField(char c)
{
    if (IsDigit(c) || (c == '-' && m_field.empty())) {
        if (m_field.size() < kFieldMax) {
            m_field += c;
        }
        return;
    }
    const int64_t value = std::strtoll(m_field.c_str(), nullptr, 10);
    const Field kind = m_fieldKind;
    m_fieldKind = Field::None;
    if (m_field.empty()) {
        return; // not the library's line after all
    }
    if (kind == Field::SentLba) {
        m_lastSentLba = value;
        NoteSend(value, false);
    } else {
        m_ledger.Gap(m_gapAt, value);
    }
}

void TraceScanner::ScanRepeat(char c)
{
    if (c == kRepeat && (m_pendingRepeats > 0 || StartsMarker(m_prev))) {
        ++m_pendingRepeats;
        m_recoveryLead = false; // the recovery request's own "s"
        return;
    }
    if (m_pendingRepeats > 0 && !IsLower(c)) {
        m_counts.repeats += m_pendingRepeats; // a run of markers, not a word
        for (int64_t i = 0; i < m_pendingRepeats; ++i) {
            NoteSend(m_lastSentLba, true);
        }
    }
    m_pendingRepeats = 0;
}

void TraceScanner::EndLine()
{
    std::string line = std::move(m_line);
    const bool tooLong = m_lineTooLong;
    m_line.clear();
    m_lineTooLong = false;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back(); // a Windows C runtime ends its lines so
    }
    if (tooLong) {
        m_unitPart = UnitPart::None;
        if (StartsWith(line, kUnprovenPrefix)) {
            m_unproven.exact = false;
        }
        return;
    }
    if (ScanUnitLine(line) || ScanResultLine(line) || ScanUnprovenLine(line) ||
        ScanLedgerLine(line)) {
        return;
    }
    NoteFailure(line);
}

// A unit line is three lines: the header, the ZEK line and the source line,
// one right after the other. Only all three make a unit.
bool TraceScanner::ScanUnitLine(const std::string &line)
{
    uint32_t addr = 0;
    std::string rest;
    if (ParseUnitHeader(line, &addr, &rest)) {
        m_pendingUnit = {Dotted(addr), EscapeControls(rest)};
        m_unitPart = UnitPart::AfterHeader;
        return true;
    }
    const UnitPart part = m_unitPart;
    m_unitPart = UnitPart::None;
    if (part == UnitPart::AfterHeader && IsZekLine(line)) {
        m_pendingUnit.lines += "\n" + line;
        m_unitPart = UnitPart::AfterZek;
        return true;
    }
    if (part == UnitPart::AfterZek && IsSourceLine(line)) {
        AddUnit(m_pendingUnit.address, m_pendingUnit.lines + "\n" + EscapeControls(line));
        return true;
    }
    return false;
}

bool TraceScanner::ScanResultLine(const std::string &line)
{
    int64_t value = 0;
    if (ParseResultLine(line, kCompletionPrefix, &value)) {
        ++m_counts.completions;
        m_counts.lastResult = value;
        m_lastUnproven = std::move(m_unproven);
        m_lastUnproven.completion = m_counts.completions;
        m_unproven = UnprovenList();
        return true;
    }
    if (ParseResultLine(line, kAckPrefix, &value)) {
        ++m_counts.acks;
        // Results 0 and 4 count as success.
        if (value != 0 && value != 4) {
            NoteRefused(value);
        }
        return true;
    }
    return false;
}

// Only the library begins a line with the phrase: the texts of units reach
// the trace escaped and inside lines of their own. A line that begins so but
// is damaged still says that something was not proven, so it spoils the
// list instead of being passed over.
bool TraceScanner::ScanUnprovenLine(const std::string &line)
{
    // Lines the library dropped may have named runs: the list is not whole.
    if (StartsWith(line, kDroppedPrefix)) {
        m_unproven.exact = false;
        return true;
    }
    if (!StartsWith(line, kUnprovenPrefix)) {
        return false;
    }
    UnprovenRun run{};
    if (!ParseUnprovenLine(line, &run) ||
        m_unproven.runs.size() >= static_cast<size_t>(KIV_UNPROVED_RUNS_MAX)) {
        m_unproven.exact = false;
    } else {
        m_unproven.runs.push_back(run);
    }
    return true;
}

// The acknowledgement answers the chunk sent last: the library sends the
// next chunk only after it, and writes its line before that send's.
void TraceScanner::NoteRefused(int64_t result)
{
    if (m_counts.ackErrors++ == 0) {
        m_counts.firstAckError = result;
        m_counts.firstAckErrorLba = m_lastSentLba;
    }
    if (m_refused.lbas.size() < kRefusedMax) {
        m_refused.lbas.push_back(m_lastSentLba);
    } else {
        m_refused.exact = false;
    }
}

// Lines that tell the ledger why the next send goes out, or that an
// acknowledgement came for a chunk no longer in flight.
bool TraceScanner::ScanLedgerLine(const std::string &line)
{
    int64_t status = 0;
    if (ParseResultLine(line, kStatusReport, &status)) {
        if (status != kStatusIdle && status != kStatusWorking) {
            m_ledger.Busy();
        }
        return true;
    }
    if (StartsWith(line, kStaleAnswer)) {
        m_ledger.StaleAnswer();
        return true;
    }
    return false;
}

void TraceScanner::NoteFailure(const std::string &line)
{
    const size_t failed = line.find("failed");
    // The export's own closing line says only that the open failed; the
    // line before it says why.
    if (failed == std::string::npos || line.find(KIV_TRACE_OPEN_FAILED) != std::string::npos) {
        return;
    }
    // "Opening... " and its kind share the line with what went wrong.
    const size_t dots = line.rfind("... ", failed);
    m_lastFailure = dots == std::string::npos ? line : line.substr(dots + 4);
    while (!m_lastFailure.empty() && m_lastFailure.back() == ' ') {
        m_lastFailure.pop_back();
    }
}

// A unit's later lines replace its earlier one, as its newer announcements
// replace its record in the registry.
void TraceScanner::AddUnit(const std::string &address, const std::string &lines)
{
    for (Unit &u : m_units) {
        if (u.address == address) {
            u.lines = lines;
            return;
        }
    }
    m_units.push_back({address, lines});
}

} // namespace kivctl
