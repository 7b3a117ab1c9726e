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

// Empty when the map's run is the command's; otherwise which of --lba,
// --count (or the input's length) and --unit-size differ, with both values.
std::string CompareGeometry(const MapHeader &map, int64_t lba, int64_t count, int unitSize,
                            const char *countName);

} // namespace kivctl
