// SPDX-License-Identifier: Apache-2.0
// The closing lines of a read or a write: what was done, how fast, what
// went wrong and what the library recovered, and one last word in the
// manner of ddrescue's "Finished": complete, incomplete (...) or
// interrupted.
#pragma once

#include "Progress.h"
#include "RangeMap.h"

#include <string>

namespace kivctl
{

// "bad units 0, lost and asked again 0, late answers 0, duplicated or
// reordered 0, requests sent again 0".
std::string LossesLine(const ProgressFigures &f, const char *badName);

// A write's proof by reading back: "read back 2048 units that the
// acknowledgements did not prove written, wrote 2 units again, 0 not read back equal".
std::string ReadBackLine(const ProgressFigures &f);

enum class EndWord { Complete, Incomplete, Interrupted };
// "complete", "interrupted", or "incomplete (8 bad units, 100 not tried, see img.map)";
// `notTriedName` names the units of status kNotTried.
std::string EndLine(EndWord word, const RangeMap &units, const std::string &mapPath,
                    const char *badName, const char *notTriedName = "not tried");

// The runs of `status` as LBA ranges: "LBAs 0 to 99 and 200 to 299";
// at most a few ranges are named, then how many more.
std::string RunsText(const RangeMap &map, char status, int64_t firstLba);

// What the user can do when the disk is full.
std::string DiskFullMessage(const std::string &what);

} // namespace kivctl
