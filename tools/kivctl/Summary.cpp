// SPDX-License-Identifier: Apache-2.0
#include "Summary.h"

#include <vector>

namespace kivctl
{

// badName is printed as given and stands before its count here ("bad units 0"), while EndLine puts
// it after the count ("8 bad units"), so one wording has to read well both ways.
std::string LossesLine(const ProgressFigures &f, const char *badName)
{
    // Each request sent again is named by what it was for: a loss, an
    // answer that was only late, or none (copies and reordering cost none
    // but the re-request a reordered datagram looks like).
    return std::string(badName) + " " + std::to_string(f.badUnits) + ", lost and asked again " +
           std::to_string(f.losses.lost) + ", late answers " + std::to_string(f.losses.late) +
           ", duplicated or reordered " + std::to_string(f.losses.outOfOrder) +
           ", requests sent again " + f.recovered.Text();
}

std::string ReadBackLine(const ProgressFigures &f)
{
    return "read back " + std::to_string(f.readBackUnits) +
           " units that the acknowledgements did not prove written, wrote " +
           std::to_string(f.rewrittenUnits) + " units again, " + std::to_string(f.unprovenUnits) +
           " not read back equal";
}

std::string EndLine(EndWord word, const RangeMap &units, const std::string &mapPath,
                    const char *badName, const char *notTriedName)
{
    // The caller's word decides: for complete and interrupted the map is not consulted, and its
    // counts appear only in the incomplete line.
    if (word == EndWord::Complete) {
        return "complete";
    }
    if (word == EndWord::Interrupted) {
        return "interrupted";
    }
    std::string why;
    if (units.Count(kBad) > 0) {
        why = std::to_string(units.Count(kBad)) + " " + badName;
    }
    if (units.Count(kNotTried) > 0) {
        why +=
            (why.empty() ? "" : ", ") + std::to_string(units.Count(kNotTried)) + " " + notTriedName;
    }
    // With neither bad nor untried units in the map, why stays empty and the line reads
    // "incomplete (see img.map)", without a stray comma.
    return "incomplete (" + why + (why.empty() ? "" : ", ") + "see " + mapPath + ")";
}

std::string RunsText(const RangeMap &map, char status, int64_t firstLba)
{
    constexpr size_t kNamed = 3;
    std::vector<RangeMap::Run> runs;
    for (const RangeMap::Run &r : map.Runs()) {
        if (r.status == status) {
            runs.push_back(r);
        }
    }
    if (runs.empty()) {
        return "";
    }
    // Runs start relative to firstLba and both ends are named, hence the - 1: start 200, length
    // 100 and firstLba 0 give "200 to 299".
    const auto range = [&](const RangeMap::Run &r) {
        const int64_t a = firstLba + r.start;
        return r.length == 1 ? std::to_string(a)
                             : std::to_string(a) + " to " + std::to_string(a + r.length - 1);
    };
    const bool one = runs.size() == 1 && runs[0].length == 1;
    std::string text = one ? "LBA " : "LBAs ";
    // " and " precedes only the very last run. With five runs, three are joined by commas and the
    // text below closes the list with " and 2 more ranges".
    for (size_t i = 0; i < runs.size() && i < kNamed; ++i) {
        text += (i == 0 ? "" : (i + 1 == runs.size() ? " and " : ", ")) + range(runs[i]);
    }
    if (runs.size() > kNamed) {
        text += " and " + std::to_string(runs.size() - kNamed) + " more ranges (" +
                std::to_string(map.Count(status)) + " units in all)";
    }
    return text;
}

// `what` lands in mid-sentence, so it must be a noun phrase.
std::string DiskFullMessage(const std::string &what)
{
    return "the disk that holds " + what +
           " is full: free space, then run the same command with --resume";
}

} // namespace kivctl
