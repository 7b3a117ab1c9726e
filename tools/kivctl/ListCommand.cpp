// SPDX-License-Identifier: Apache-2.0
// kivctl list: the units that answer, as a table or JSON.
#include "CommandTable.h"
#include "Commands.h"
#include "Console.h"
#include "Failure.h"
#include "Session.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace kivctl
{
namespace
{

struct ListOptions {
    bool json = false;
};

// Width on a terminal: UTF-8 continuation bytes take no column.
size_t Columns(const std::string &s)
{
    // A lead byte counts once and the bytes after it not at all: "é", stored as C3 A9, is one
    // column, since A9 & 0xC0 is 0x80. A character that a terminal draws two cells wide still
    // counts as one.
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cells must stay in the order and number of the header row in PrintTable, ten at present, because
// the widths there are sized from that header.
std::vector<std::string> Row(const UnitView &u)
{
    return {std::to_string(u.index),
            u.address,
            HexNumber(u.version),
            Printable(u.kivStr1),
            Printable(u.kivStr2),
            std::to_string(u.m1) + "/" + std::to_string(u.m2) + "/" + std::to_string(u.m3),
            HexNumber(u.zek),
            HexNumber(u.terminal),
            Printable(u.sourceStr1),
            Printable(u.sourceStr2)};
}

void PrintTable(const std::vector<UnitView> &units)
{
    std::vector<std::vector<std::string>> rows = {{"#", "address", "version", "unit text 1",
                                                   "unit text 2", "M", "ZEK", "terminal",
                                                   "source 1", "source 2"}};
    for (const UnitView &u : units) {
        rows.push_back(Row(u));
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &r : rows) {
        for (size_t i = 0; i < r.size(); ++i) {
            width[i] = std::max(width[i], Columns(r[i]));
        }
    }
    // The widths need a full pass over the rows first, header included, so that the subtraction
    // below cannot go under zero. With "12" the widest index, the "#" cell gets 2 - 1 + 2 = 3
    // spaces.
    for (const auto &r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // The last cell gets no padding, so lines carry no trailing blanks.
            if (i + 1 < r.size()) {
                line += std::string(width[i] - Columns(r[i]) + 2, ' ');
            }
        }
        Out(line + "\n");
    }
}

// Texts go in without Printable, unlike the table's cells. The nested braces build an object from
// the name and value pairs, while the three M numbers, having no leading name, become an array.
nlohmann::json ToJson(const UnitView &u)
{
    return {{"index", u.index},
            {"address", u.address},
            {"version", HexNumber(u.version)},
            {"kiv_str1", u.kivStr1},
            {"kiv_str2", u.kivStr2},
            {"m", {u.m1, u.m2, u.m3}},
            {"zek", HexNumber(u.zek)},
            {"terminal", HexNumber(u.terminal)},
            {"source_str1", u.sourceStr1},
            {"source_str2", u.sourceStr2},
            {"record_sha256", u.recordSha256}};
}

} // namespace

std::string UnitLine(const UnitView &u)
{
    return u.address + " " + Printable(u.kivStr1) + " / " + Printable(u.kivStr2);
}

void PrintUnits(const std::vector<UnitView> &units, bool json)
{
    if (json) {
        // Starting from an explicit array makes an empty list print as [] instead of null.
        nlohmann::json all = nlohmann::json::array();
        for (const UnitView &u : units) {
            all.push_back(ToJson(u));
        }
        Out(SafeJson(all, 2) + "\n");
    } else {
        PrintTable(units);
    }
    OutFlush();
}

namespace
{

int RunList(const CommonOptions &common, const ListOptions &options)
{
    Session session({common.traceFile, false, common.recoveryMs});
    session.Listen(common.waitMs);
    const std::vector<UnitView> units = session.Units();
    // The units are already held in a local vector here, so printing needs nothing more from the
    // session.
    session.Close();
    // With no units, --json prints [] and the command still fails with kExitNoUnit below; without
    // --json only the failure is reported.
    if (options.json || !units.empty()) {
        PrintUnits(units, options.json); // an empty JSON list still parses
    }
    if (units.empty()) {
        throw Failure(kExitNoUnit, "no unit answered within " + std::to_string(common.waitMs) +
                                       " ms: " + NoUnitRemedy());
    }
    return kExitOk;
}

} // namespace

CommandRun DeclareList(CLI::App &cmd)
{
    // The parser writes into this object after DeclareList has returned, so the returned function
    // shares ownership of it.
    auto o = std::make_shared<ListOptions>();
    cmd.add_flag("--json", o->json, "as JSON");
    return [o](const CommonOptions &common) { return RunList(common, *o); };
}

} // namespace kivctl
