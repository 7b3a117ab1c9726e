// SPDX-License-Identifier: Apache-2.0
// The map file, in GNU ddrescue's mapfile format, so that ddrescuelog and
// friends read it: byte positions and sizes in hex, one status per run.
// kivctl adds two comment lines that tie the map to its unit and geometry.
#pragma once

#include "RangeMap.h"

#include <cstdint>
#include <string>

namespace kivctl
{

struct MapHeader {
    std::string commandLine;
    std::string startTime;
    std::string unitLine;     // for people: address and texts
    std::string recordSha256; // of the unit's 654-byte record
    std::string unitFields;   // the record's fields and the address, as one line of JSON
    int64_t lba = 0;
    int64_t count = 0;
    int unitSize = 512;
    std::string comments; // more comment lines (each "# ...\n"), written after the header
};

// The whole file. `units` holds one entry per unit of the run.
std::string FormatMapFile(const MapHeader &header, const RangeMap &units, int64_t currentUnit,
                          char currentStatus);

// Reads a map file written by kivctl. False (and *error) when it is not a
// map file, lacks kivctl's header, or its runs do not cover the geometry of
// its header exactly in whole units.
bool ParseMapFile(const std::string &text, MapHeader *header, RangeMap *units, std::string *error);

// Reads a map that GNU ddrescue wrote itself, without kivctl's header: the
// run is what its lines cover, from the first position to the last end, in
// units of 512 bytes where every position and size is a whole number of
// them, else in bytes (unit size 1). The header gets that geometry and the
// comment lines both programs write; its unit line stays empty.
bool ParseDdrescueMapFile(const std::string &text, MapHeader *header, RangeMap *units,
                          std::string *error);

// True when the text has one of the lines only kivctl writes.
bool HasKivctlHeader(const std::string &text);

std::string LocalTimeText();

} // namespace kivctl
