// SPDX-License-Identifier: Apache-2.0
#include "MapFile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

namespace kivctl
{
namespace
{

// FormatMapFile writes these tags and the parsers match them byte for byte, trailing space
// included, so changing one makes existing map files unreadable as kivctl's own.
const char *const kUnitTag = "# kivctl unit: ";
const char *const kGeometryTag = "# kivctl geometry: ";
const char *const kFieldsTag = "# kivctl unit fields: ";
const char *const kDigestTag = "record-sha256=";
// The characters a run line may carry as its status; ParseRunFields refuses others. They go into
// the RangeMap unchanged and are written back the same way.
const char *const kStatusChars = "?*/-+";

// At least eight digits, more when needed: 512 becomes 0x00000200. The longest result, 18
// characters, fits the buffer.
std::string Hex(int64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64, static_cast<uint64_t>(v));
    return buf;
}

bool StartsWith(const std::string &s, const char *prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// ddrescue writes 0x-prefixed hex; decimal is read as well.
bool ParseNumber(const std::string &text, int64_t *out)
{
    // The sign must be refused here because strtoull accepts one and wraps:
    // "-18446744073709551615" would come back as 1.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    // The base is chosen by hand so that a leading zero does not mean octal: "010" is ten. A bare
    // "0x" is taken as decimal, stops at the x and is refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    // Cleared first, because strtoull sets errno on overflow but does not reset it on success.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long long>(INT64_MAX)) {
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

// "lba=N count=N unit-size=N", decimal, each within 64 bits.
bool ParseGeometry(const std::string &text, int64_t *lba, int64_t *count, int64_t *unitSize)
{
    std::istringstream in(text);
    const char *const keys[] = {"lba=", "count=", "unit-size="};
    int64_t *const values[] = {lba, count, unitSize};
    // The three words must come in this order; anything after them is ignored. Each value is
    // stored as soon as it is read, so a failure can leave the earlier ones changed. Negative
    // numbers pass here and are refused by the callers' range checks.
    for (int i = 0; i < 3; ++i) {
        std::string word;
        if (!(in >> word) || !StartsWith(word, keys[i])) {
            return false;
        }
        const std::string number = word.substr(std::strlen(keys[i]));
        char *end = nullptr;
        errno = 0;
        const long long v = std::strtoll(number.c_str(), &end, 10);
        if (number.empty() || errno != 0 || *end != '\0') {
            return false;
        }
        *values[i] = v;
    }
    return true;
}

// False means a damaged line: a unit line without a digest tag, or a geometry that does not parse.
// A digest of the wrong form returns true but leaves *haveUnit false, which ParseMapFile reports
// as a missing header. Other comments and empty lines are passed over.
bool ParseHeaderLine(const std::string &line, MapHeader *h, bool *haveUnit, bool *haveGeometry)
{
    if (StartsWith(line, kUnitTag)) {
        // The last occurrence is taken, since the unit's own text before it could contain the same
        // words.
        const size_t at = line.rfind(kDigestTag);
        if (at == std::string::npos) {
            return false;
        }
        h->unitLine = line.substr(std::strlen(kUnitTag), at - std::strlen(kUnitTag));
        while (!h->unitLine.empty() && h->unitLine.back() == ' ') {
            h->unitLine.pop_back();
        }
        // A shorter digest yields fewer than 64 characters and fails the size test below.
        h->recordSha256 = line.substr(at + std::strlen(kDigestTag), 64);
        // The digest kivctl writes: 64 lower-case hex digits.
        *haveUnit = h->recordSha256.size() == 64 &&
                    h->recordSha256.find_first_not_of("0123456789abcdef") == std::string::npos;
    } else if (StartsWith(line, kFieldsTag)) {
        h->unitFields = line.substr(std::strlen(kFieldsTag));
    } else if (StartsWith(line, kGeometryTag)) {
        int64_t unitSize = 0;
        if (!ParseGeometry(line.substr(std::strlen(kGeometryTag)), &h->lba, &h->count, &unitSize)) {
            return false;
        }
        // Out of range is refused with the rest of an unusable geometry.
        h->unitSize = unitSize > 0 && unitSize <= INT32_MAX ? static_cast<int>(unitSize) : 0;
        *haveGeometry = true;
    } else if (StartsWith(line, "# Command line: ")) {
        // 16 is the length of the prefix tested above, as 13 is for the start time below.
        h->commandLine = line.substr(16);
    } else if (StartsWith(line, "# Start time:")) {
        h->startTime = line.substr(13);
        // Drops the padding that FormatMapFile puts after the colon; a value of spaces alone
        // becomes empty.
        h->startTime.erase(0, h->startTime.find_first_not_of(' '));
    }
    return true;
}

std::vector<std::string> Fields(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) {
        f.push_back(w);
    }
    return f;
}

// The fields of one "pos size status" line.
bool ParseRunFields(const std::vector<std::string> &f, int64_t *pos, int64_t *size, char *status,
                    std::string *error)
{
    if (f.size() != 3 || !ParseNumber(f[0], pos) || !ParseNumber(f[1], size) || f[2].size() != 1 ||
        std::strchr(kStatusChars, f[2][0]) == nullptr) {
        *error = "a line is not \"pos size status\"";
        return false;
    }
    *status = f[2][0];
    return true;
}

// Adds one "pos size status" line to the units; `next` is the byte position
// the line must start at.
bool AddRun(const std::vector<std::string> &f, int unitSize, RangeMap *units, int64_t *next,
            std::string *error)
{
    int64_t pos = 0, size = 0;
    char status = 0;
    if (!ParseRunFields(f, &pos, &size, &status, error)) {
        return false;
    }
    int64_t end = 0;
    // Order matters: a position equal to *next is known not to be negative, and the length is
    // compared in units by subtraction so that nothing overflows. With 8 units of 512 bytes, a run
    // at 3072 of 2048 bytes asks for 4 units where 8 - 6 = 2 are left, and is refused. The unit
    // size must already be known to be above zero.
    if (pos != *next || size <= 0 || pos % unitSize != 0 || size % unitSize != 0 ||
        size / unitSize > units->Size() - pos / unitSize ||
        __builtin_add_overflow(pos, size, &end)) {
        *error = "its runs do not cover the run of its header in whole units";
        return false;
    }
    units->Set(pos / unitSize, size / unitSize, status);
    *next = end;
    return true;
}

struct ByteRun {
    int64_t pos;
    int64_t size;
    char status;
};

// The "pos size status" lines after the current_pos line, which must
// follow one another without a gap.
bool ByteRuns(const std::string &text, MapHeader *h, std::vector<ByteRun> *runs, std::string *error)
{
    std::istringstream in(text);
    bool haveCurrent = false;
    bool unused = false;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            if (!haveCurrent) {
                // The result is dropped on purpose of this looser reading: header lines only fill
                // in descriptive fields, and the geometry is later taken from the runs themselves.
                ParseHeaderLine(line, h, &unused, &unused);
            }
            continue;
        }
        if (!haveCurrent) {
            haveCurrent = true; // ddrescue's current_pos line
            continue;
        }
        const std::vector<std::string> f = Fields(line);
        ByteRun r{};
        if (!ParseRunFields(f, &r.pos, &r.size, &r.status, error)) {
            return false;
        }
        int64_t end = 0;
        if (r.size <= 0 || __builtin_add_overflow(r.pos, r.size, &end)) {
            *error = "a run is empty or ends past 64-bit positions";
            return false;
        }
        // Only later runs are tied to the one before; the first may start anywhere. The sum cannot
        // overflow, as it was checked when that run was added.
        if (!runs->empty() && r.pos != runs->back().pos + runs->back().size) {
            *error = "its runs do not follow one another";
            return false;
        }
        runs->push_back(r);
    }
    if (runs->empty()) {
        *error = "it holds no runs";
        return false;
    }
    return true;
}

} // namespace

// A tag counts only at the start of a line, so one quoted inside another comment does not match.
bool HasKivctlHeader(const std::string &text)
{
    for (const char *tag : {kUnitTag, kGeometryTag, kFieldsTag}) {
        const std::string t = tag;
        if (text.compare(0, t.size(), t) == 0 || text.find("\n" + t) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Takes the geometry from the runs alone. Runs at 1024 (1024 bytes) and 2048 (512 bytes) give unit
// size 512, lba 2 and count 3. The fields are set after ByteRuns, so they replace what a header
// line may have put there.
bool ParseDdrescueMapFile(const std::string &text, MapHeader *h, RangeMap *units,
                          std::string *error)
{
    std::vector<ByteRun> runs;
    if (!ByteRuns(text, h, &runs, error)) {
        return false;
    }
    const int64_t first = runs.front().pos;
    const int64_t end = runs.back().pos + runs.back().size;
    int64_t unitSize = 512;
    for (const ByteRun &r : runs) {
        // One run off a 512-byte boundary switches the whole file to 1-byte units, so that each
        // run is still a whole number of units.
        if (r.pos % 512 != 0 || r.size % 512 != 0) {
            unitSize = 1;
        }
    }
    h->unitSize = static_cast<int>(unitSize);
    h->lba = first / unitSize;
    h->count = (end - first) / unitSize;
    *units = RangeMap(h->count);
    for (const ByteRun &r : runs) {
        // Map units count from the first run's start, not from byte zero.
        units->Set((r.pos - first) / unitSize, r.size / unitSize, r.status);
    }
    return true;
}

std::string LocalTimeText()
{
    const std::time_t now = std::time(nullptr);
    // The question mark stays when the time cannot be converted.
    char buf[64] = "?";
    if (const std::tm *tm = std::localtime(&now)) {
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", tm);
    }
    return buf;
}

// Positions are bytes from the start of the run, so the first line reads 0 whatever the LBA is;
// the geometry line alone carries the LBA. ParseMapFile relies on this when it expects its runs to
// begin at 0.
std::string FormatMapFile(const MapHeader &h, const RangeMap &units, int64_t currentUnit,
                          char currentStatus)
{
    const int64_t us = h.unitSize;
    std::string out;
    out += "# Mapfile. Created by kivctl\n";
    out += "# Command line: " + h.commandLine + "\n";
    out += "# Start time:   " + h.startTime + "\n";
    out += "# Current time: " + LocalTimeText() + "\n";
    out += std::string(kUnitTag) + h.unitLine + " " + kDigestTag + h.recordSha256 + "\n";
    out += std::string(kGeometryTag) + "lba=" + std::to_string(h.lba) +
           " count=" + std::to_string(h.count) + " unit-size=" + std::to_string(h.unitSize) + "\n";
    if (!h.unitFields.empty()) {
        out += kFieldsTag + h.unitFields + "\n";
    }
    // Pasted in as it is: it must consist of whole lines that begin with # and end in a newline,
    // or the parsers would take it for data.
    out += h.comments;
    if (currentStatus == kFinished) {
        out += "# Finished\n";
    }
    out += "# current_pos  current_status  current_pass\n";
    out += Hex(currentUnit * us) + "     " + currentStatus + "               1\n";
    out += "#      pos        size  status\n";
    for (const RangeMap::Run &r : units.Runs()) {
        out += Hex(r.start * us) + "  " + Hex(r.length * us) + "  " + r.status + "\n";
    }
    return out;
}

// Reads in three stages: header comments, then the current_pos line, at which the header is
// checked and the map created, then the runs, which must join without gaps. *units is replaced
// only once the geometry has passed.
bool ParseMapFile(const std::string &text, MapHeader *h, RangeMap *units, std::string *error)
{
    std::istringstream in(text);
    bool haveUnit = false, haveGeometry = false, haveCurrent = false;
    int64_t next = 0;
    int64_t byteSize = 0; // of the run, once the header is read
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            // Header lines count only before the current_pos line, so a later comment cannot
            // change the geometry while runs are being placed.
            if (!haveCurrent && !ParseHeaderLine(line, h, &haveUnit, &haveGeometry)) {
                *error = "its kivctl header is damaged";
                return false;
            }
            continue;
        }
        const std::vector<std::string> f = Fields(line);
        if (!haveCurrent) {
            if (!haveUnit || !haveGeometry) {
                *error = "it has no kivctl header naming its unit and geometry";
                return false;
            }
            if (h->unitSize <= 0 || h->count <= 0 || h->lba < 0) {
                *error = "its kivctl header gives no usable geometry";
                return false;
            }
            // Positions are bytes from the run's start in 64 bits, and the
            // run's last LBA must be one too.
            int64_t bytes = 0, last = 0;
            // For example, a count of 2^54 with 512-byte units makes 2^63 bytes, one more than
            // fits.
            if (__builtin_mul_overflow(h->count, static_cast<int64_t>(h->unitSize), &bytes) ||
                __builtin_add_overflow(h->lba, h->count - 1, &last)) {
                *error = "its kivctl header gives a run too large for 64-bit positions (lba=" +
                         std::to_string(h->lba) + " count=" + std::to_string(h->count) +
                         " unit-size=" + std::to_string(h->unitSize) + ")";
                return false;
            }
            byteSize = bytes;
            *units = RangeMap(h->count);
            haveCurrent = true; // the current_pos line; kivctl does not need it
            continue;
        }
        if (!AddRun(f, h->unitSize, units, &next, error)) {
            return false;
        }
    }
    // A file cut short at a line end shows up here, with next below byteSize. The first test is
    // needed for a file of comments only, where both are still 0.
    if (!haveCurrent || next != byteSize) {
        *error = "its runs do not cover the run of its header";
        return false;
    }
    return true;
}

} // namespace kivctl
