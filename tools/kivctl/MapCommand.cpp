// SPDX-License-Identifier: Apache-2.0
// kivctl map: the unit's summary map.
#include "CommandTable.h"
#include "Commands.h"
#include "Console.h"
#include "Failure.h"
#include "Operation.h"
#include "Session.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kivctl
{
namespace
{

// A decoded copy of one map element, so that printing does not touch the library's array.
struct Entry {
    unsigned type;
    int64_t value;
};

// The library's array ends with its terminator; a list holds at most 173
// entries, the bound keeps a damaged one from running away.
std::vector<Entry> Entries(const MapSumEl *array)
{
    constexpr int kMaxEntries = 1024;
    std::vector<Entry> entries;
    for (int i = 0; array != nullptr && i < kMaxEntries; ++i) {
        // Copying the bytes out works whatever alignment the array has.
        MapSumEl el;
        std::memcpy(&el, &array[i], sizeof el);
        // A value of zero ends the list whatever its type says, so a zero can never appear as an
        // entry.
        if (el.qValue == 0) {
            break;
        }
        entries.push_back({el.bType, el.qValue});
    }
    return entries;
}

void Print(const UnitView &unit, int32_t result, const std::vector<Entry> &entries, bool json)
{
    if (json) {
        // An explicit array keeps a map without entries printing as [] and not null.
        nlohmann::json list = nlohmann::json::array();
        for (const Entry &e : entries) {
            // The type is hexadecimal here as in the table; the value decimal in both.
            char type[8];
            std::snprintf(type, sizeof type, "0x%02X", e.type);
            list.push_back({{"type", type}, {"value", e.value}});
        }
        Out(nlohmann::json{{"unit", unit.address}, {"result", result}, {"entries", list}}.dump(2) +
            "\n");
    } else {
        Out("summary map of " + UnitLine(unit) + ": " + std::to_string(entries.size()) +
            " entries\n");
        Out("entry  type  value\n");
        for (size_t i = 0; i < entries.size(); ++i) {
            // Even the longest 64-bit index and value fit: about 55 characters with type and
            // spacing.
            char line[96];
            std::snprintf(line, sizeof line, "%-5zu  0x%02X  %lld\n", i, entries[i].type,
                          static_cast<long long>(entries[i].value));
            Out(line);
        }
    }
    OutFlush();
}

} // namespace

// Runs one request and sorts its end into four cases: interrupted, stalled, answered without a
// map, and answered with one. The first three throw before anything is printed.
void ShowSummaryMap(Session &session, const UnitView &unit, const MapOptions &options)
{
    OperationRunner runner(session, options.stallSeconds);
    AccessRequest req;
    req.kind = StrmPktAccess_SummaryMap;
    req.unitSize = 0;
    // No block handler is passed, since the map is fetched through GetMapSumElArray; the last
    // argument tests whether that array is there yet.
    const OpResult r = runner.Run(req, nullptr, [] { return GetMapSumElArray() != nullptr; });
    if (r.end == OpResult::End::Interrupted) {
        throw Failure(kExitInterrupted, "interrupted: the summary map request was cancelled");
    }
    if (r.end == OpResult::End::Stalled) {
        throw Failure(kExitUnitError, "no summary map within " +
                                          std::to_string(options.stallSeconds) +
                                          " s: the request was cancelled");
    }
    // A completed run does not prove that a map came, so the array is fetched and tested again
    // before use.
    const MapSumEl *array = GetMapSumElArray();
    if (array == nullptr) {
        throw Failure(kExitUnitError, "the unit answered the summary map request with error code " +
                                          std::to_string(r.result) + " and no map");
    }
    // The map is printed and flushed before the result is judged: a unit that sends a map along
    // with an error code still gets it shown, and the command then ends with kExitUnitError. In
    // JSON the code also appears as "result".
    Print(unit, r.result, Entries(array), options.json);
    if (r.result != 0) {
        throw Failure(kExitUnitError, "unit reported error code " + std::to_string(r.result) +
                                          " with its summary map");
    }
}

namespace
{

int RunMap(const CommonOptions &common, const MapOptions &options)
{
    Session session({common.traceFile, false, common.recoveryMs});
    const UnitView unit = session.Select(options.unit, common.waitMs);
    // Every failure leaves ShowSummaryMap as an exception, so reaching the next line means
    // success.
    ShowSummaryMap(session, unit, options);
    return kExitOk;
}

} // namespace

CommandRun DeclareMap(CLI::App &cmd)
{
    // Shared with the returned function, because parsing fills it in after DeclareMap returns. The
    // stall limit has no option here and keeps the default of MapOptions.
    auto o = std::make_shared<MapOptions>();
    cmd.add_option("UNIT", o->unit, "unit index or address (see kivctl list)")->required();
    cmd.add_flag("--json", o->json, "as JSON");
    return [o](const CommonOptions &common) { return RunMap(common, *o); };
}

} // namespace kivctl
