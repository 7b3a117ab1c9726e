// SPDX-License-Identifier: Apache-2.0
#include "UnitMatch.h"

#include "Failure.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

namespace kivctl
{
namespace
{

nlohmann::json FieldsOf(const UnitView &u)
{
    return {{"address", u.address},
            {"kiv_str1", u.kivStr1},
            {"kiv_str2", u.kivStr2},
            {"zek", HexNumber(u.zek)},
            {"terminal", HexNumber(u.terminal)},
            {"version", HexNumber(u.version)},
            {"m", std::to_string(u.m1) + "/" + std::to_string(u.m2) + "/" + std::to_string(u.m3)},
            {"source_str1", u.sourceStr1},
            {"source_str2", u.sourceStr2}};
}

// The names a user sees in kivctl list.
const std::vector<std::pair<const char *, const char *>> kFieldNames = {
    {"address", "the address"}, {"kiv_str1", "unit text 1"},      {"kiv_str2", "unit text 2"},
    {"zek", "the ZEK"},         {"terminal", "the terminal"},     {"version", "the version"},
    {"m", "the M triple"},      {"source_str1", "source text 1"}, {"source_str2", "source text 2"}};

std::string Shown(const nlohmann::json &v)
{
    return v.is_string() ? Printable(v.get<std::string>()) : v.dump();
}

} // namespace

std::string UnitFields(const UnitView &unit)
{
    // Every control character escaped, so this stays one line and shows
    // nothing but text wherever the map file is printed.
    return SafeJson(FieldsOf(unit));
}

UnitMismatch CompareUnit(const MapHeader &map, const UnitView &unit)
{
    UnitMismatch m;
    const bool sameRecord = map.recordSha256 == unit.recordSha256;
    nlohmann::json old = nlohmann::json::parse(map.unitFields, nullptr, false);
    if (!old.is_object()) {
        // A map from before the fields were kept: only the record can tell.
        if (!sameRecord) {
            m.what = "it was made on " + map.unitLine + ", whose record differs from that of " +
                     unit.address;
        }
        return m;
    }
    const nlohmann::json now = FieldsOf(unit);
    std::string diff;
    int fields = 0;
    bool otherThanAddress = false;
    for (const auto &[key, name] : kFieldNames) {
        if (old.contains(key) && old[key] == now[key]) {
            continue;
        }
        diff += (diff.empty() ? "" : ", ") + std::string(name) + " (" +
                (old.contains(key) ? Shown(old[key]) : "none") + " in the map, " + Shown(now[key]) +
                " now)";
        ++fields;
        otherThanAddress = otherThanAddress || std::string(key) != "address";
    }
    if (diff.empty() && !sameRecord) {
        diff = "the unit record, in bytes that kivctl list does not show,";
        fields = 1;
        otherThanAddress = true;
    }
    if (!diff.empty()) {
        m.what = "it was made on another unit: " + diff + " differ" + (fields == 1 ? "s" : "");
        m.addressOnly = sameRecord && !otherThanAddress;
    }
    return m;
}

std::string CompareGeometry(const MapHeader &map, int64_t lba, int64_t count, int unitSize,
                            const char *countName)
{
    std::string diff;
    const auto add = [&](const std::string &name, int64_t inMap, int64_t now) {
        if (inMap != now) {
            diff += (diff.empty() ? "" : ", ") + name + " (" + std::to_string(inMap) +
                    " in the map, " + std::to_string(now) + " now)";
        }
    };
    add("--lba", map.lba, lba);
    add(countName, map.count, count);
    add("--unit-size", map.unitSize, unitSize);
    return diff;
}

MapHeader NewMapHeader(const std::string &commandLine, const std::string &unitLine,
                       const UnitView &unit, int64_t lba, int64_t count, int unitSize)
{
    MapHeader h;
    h.commandLine = commandLine;
    h.startTime = LocalTimeText();
    h.unitLine = unitLine;
    h.recordSha256 = unit.recordSha256;
    h.unitFields = UnitFields(unit);
    h.lba = lba;
    h.count = count;
    h.unitSize = unitSize;
    return h;
}

void CheckResumeUnit(const MapHeader &map, const UnitView &unit, bool force,
                     const std::string &mapPath, const char *nothingDone)
{
    const UnitMismatch m = CompareUnit(map, unit);
    if (m.what.empty() || (m.addressOnly && force)) {
        return;
    }
    std::string msg = mapPath + " cannot be resumed here: " + m.what + "; " + nothingDone;
    if (m.addressOnly) {
        msg += " (if the unit only moved to a new address, add --force)";
    }
    throw Failure(kExitUsage, msg);
}

} // namespace kivctl
