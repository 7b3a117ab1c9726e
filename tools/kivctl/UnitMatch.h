// SPDX-License-Identifier: Apache-2.0
// Whether a map file belongs to the unit and the run of this command, and
// if not, which field differs: a refused --resume names it.
#pragma once

#include "MapFile.h"
#include "UnitRecord.h"

#include <string>

namespace kivctl
{

// The unit's address and record fields as one line of JSON, for the map's
// header.
std::string UnitFields(const UnitView &unit);

struct UnitMismatch {
    std::string what;         // empty: the same unit
    bool addressOnly = false; // the record is the same, only the address moved
};
UnitMismatch CompareUnit(const MapHeader &map, const UnitView &unit);

// The header of a new map of this command's run on the unit; `unitLine` is
// the unit as list shows it.
MapHeader NewMapHeader(const std::string &commandLine, const std::string &unitLine,
                       const UnitView &unit, int64_t lba, int64_t count, int unitSize);

// Refuses --resume (a usage failure naming the map) when the map was made
// on another unit; one that only moved to a new address passes with
// --force. `nothingDone` ends the message ("nothing was read").
void CheckResumeUnit(const MapHeader &map, const UnitView &unit, bool force,
                     const std::string &mapPath, const char *nothingDone);

// Empty when the map's run is the command's; otherwise which of --lba,
// --count (or the input's length) and --unit-size differ, with both values.
std::string CompareGeometry(const MapHeader &map, int64_t lba, int64_t count, int unitSize,
                            const char *countName);

} // namespace kivctl
