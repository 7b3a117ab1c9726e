// SPDX-License-Identifier: Apache-2.0
// Fuzz target: kivctl's map-file parsers. Whatever the parser of kivctl's
// own maps accepts must cover the run of its header exactly, and must come
// back the same through the writer: what kivctl writes of a map it read, it
// reads as the same map. A map of ddrescue's the report accepts must cover
// the run it derived, in units of 512 bytes or of one.
// Built with the sanitizers, it also checks that no position is computed
// past 64 bits.
#include "MapFile.h"

#include <cstdio>
#include <string>

namespace
{

[[noreturn]] void Broken(const char *why)
{
    std::fprintf(stderr, "map file target: %s\n", why);
    __builtin_trap();
}

int64_t Covered(const kivctl::RangeMap &units)
{
    int64_t n = 0;
    for (const kivctl::RangeMap::Run &r : units.Runs())
        n += r.length;
    return n;
}

bool SameHeader(const kivctl::MapHeader &a, const kivctl::MapHeader &b)
{
    return a.commandLine == b.commandLine && a.startTime == b.startTime &&
           a.unitLine == b.unitLine && a.recordSha256 == b.recordSha256 && a.lba == b.lba &&
           a.count == b.count && a.unitSize == b.unitSize;
}

void CheckDdrescueMap(const std::string &text)
{
    kivctl::MapHeader header;
    kivctl::RangeMap units;
    std::string error;
    if (!kivctl::ParseDdrescueMapFile(text, &header, &units, &error)) {
        if (error.empty())
            Broken("a ddrescue map refused without a reason");
        return;
    }
    if (header.count <= 0 || (header.unitSize != 512 && header.unitSize != 1) || header.lba < 0 ||
        units.Size() != header.count || Covered(units) != header.count)
        Broken("an accepted ddrescue map that does not cover the run it derived");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    CheckDdrescueMap(text);
    kivctl::MapHeader header;
    kivctl::RangeMap units;
    std::string error;
    if (!kivctl::ParseMapFile(text, &header, &units, &error)) {
        if (error.empty())
            Broken("a map refused without a reason");
        return 0;
    }
    if (units.Size() != header.count || Covered(units) != header.count)
        Broken("an accepted map that does not cover its header's run");
    const std::string written = kivctl::FormatMapFile(header, units, 0, kivctl::kNotTried);
    kivctl::MapHeader back;
    kivctl::RangeMap backUnits;
    if (!kivctl::ParseMapFile(written, &back, &backUnits, &error)) {
        std::fprintf(stderr, "%s\n%s\n", error.c_str(), written.c_str());
        Broken("what the writer wrote does not read back");
    }
    if (!SameHeader(header, back) || backUnits.Runs() != units.Runs())
        Broken("a map that does not come back the same through the writer");
    return 0;
}
