// SPDX-License-Identifier: Apache-2.0
// The progress line fitted to a terminal, the JSON progress, and the
// throughput kept in the map.
#include "Progress.h"

#include "RateLog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivctl
{
namespace
{

ProgressFigures Busy(const std::string &op)
{
    ProgressFigures f;
    f.op = op;
    f.phase = op == "write" ? "writing" : "reading";
    f.doneBytes = 3'500'000'000'000; // a large unit: long numbers everywhere
    f.totalBytes = 4'000'000'000'000;
    f.percent = 87.5;
    f.rate = 123.4 * 1024 * 1024;
    f.avg = 99.9 * 1024 * 1024;
    f.elapsed = 35000;
    f.eta = 5000;
    f.sinceData = 0.1;
    f.lba = 6'835'937'500;
    f.badUnits = 123456;
    if (op != "write") {
        f.recovered.parts.push_back({"re-requests", "rerequests", 98765});
    }
    f.recovered.parts.push_back({"resends", "resends", 4321});
    f.losses = {11, 22, 33};
    f.statusRequests = 17500;
    f.gaps = 99999;
    return f;
}

TEST(ProgressLine, FitsEveryWidthAndDropsTheLeastImportantFirst)
{
    for (const char *op : {"read", "write", "verify"}) {
        const ProgressFigures f = Busy(op);
        size_t previous = 0;
        for (int columns = 20; columns <= 300; ++columns) {
            const std::string line = FormatProgressLine(f, columns);
            ASSERT_LE(line.size(), static_cast<size_t>(columns - 1)) << op << " at " << columns;
            EXPECT_EQ(line.find('\n'), std::string::npos);
            EXPECT_GE(line.size(), previous) << "a wider terminal shows no less";
            previous = line.size();
            EXPECT_EQ(line.rfind(std::string(op) + " ", 0), 0u) << line;
        }
    }
    // At 80 columns the figures that matter most are there, in write terms
    // for a write.
    const std::string read = FormatProgressLine(Busy("read"), 80);
    EXPECT_EQ(read, "read 3.18/3.64 TiB 87.5%   123.4 MiB/s   ETA 1:23:20  bad units 123456");
    const std::string write = FormatProgressLine(Busy("write"), 80);
    EXPECT_NE(write.find("refused units 123456"), std::string::npos) << write;
    const std::string wide = FormatProgressLine(Busy("read"), 300);
    for (const char *field : {"lost 11", "late 22", "out of order 33",
                              "asked again 103086 (re-requests 98765, resends 4321)",
                              "LBA 6835937500", "avg 99.9 MiB/s", "elapsed 9:43:20",
                              "last data 0.1 s", "status requests 17500", "gaps 99999"}) {
        EXPECT_NE(wide.find(field), std::string::npos) << field << " in " << wide;
    }
    EXPECT_EQ(FormatProgressLine(Busy("write"), 300).find("gaps"), std::string::npos);
}

// The fields a line has room for depend on the terminal's width alone: a
// run just begun, the same run far on (up to 9999 of each event), and the
// same run stalled show the same fields at every width, each in the same
// place.
TEST(ProgressLine, ShowsTheSameFieldsWhateverTheNumbers)
{
    const char *labels[] = {"ETA ",
                            "bad units ",
                            "refused units ",
                            "lost ",
                            "late ",
                            "out of order ",
                            "asked again ",
                            "LBA ",
                            "avg ",
                            "elapsed ",
                            "last data ",
                            "last ack ",
                            "status requests ",
                            "gaps "};
    for (const char *op : {"read", "write"}) {
        ProgressFigures busy = Busy(op);
        busy.badUnits = 1234;
        busy.statusRequests = 1750;
        busy.gaps = 9999;
        for (RecoveredLosses::Part &p : busy.recovered.parts) {
            p.count = 9876;
        }
        ProgressFigures begun = busy;
        begun.doneBytes = 0;
        begun.percent = 0;
        begun.rate = begun.avg = begun.elapsed = begun.sinceData = 0;
        begun.eta = -1;
        begun.lba = -1;
        begun.badUnits = begun.statusRequests = begun.gaps = 0;
        begun.losses = {};
        for (RecoveredLosses::Part &p : begun.recovered.parts) {
            p.count = 0;
        }
        ProgressFigures stalled = busy;
        stalled.sinceData = 6.4;
        for (int columns = 20; columns <= 300; ++columns) {
            const std::string lines[] = {FormatProgressLine(begun, columns),
                                         FormatProgressLine(busy, columns),
                                         FormatProgressLine(stalled, columns)};
            for (const char *label : labels) {
                const size_t at = lines[0].find(label);
                for (const std::string &line : lines) {
                    EXPECT_EQ(line.find(label), at) << label << " at " << columns << " columns:\n"
                                                    << lines[0] << "\n"
                                                    << line;
                }
            }
        }
    }
    const std::string stalled = [] {
        ProgressFigures f = Busy("read");
        f.sinceData = 6.4;
        return FormatProgressLine(f, 120);
    }();
    EXPECT_EQ(stalled.rfind("read 3.18/3.64 TiB 87.5%   stalled 6 s ", 0), 0u) << stalled;
}

TEST(ProgressJson, NumbersAreRoundedAndEveryFieldIsThere)
{
    ProgressFigures f = Busy("read");
    f.rate = 1.7 * 1024 * 1024;    // 1.7 exactly as printed, never 1.7000000000000002
    f.avg = 0.1 * 3 * 1024 * 1024; // 0.30000000000000004 before rounding
    f.percent = 100.0 * 1 / 3;
    const std::string text = FormatProgressJson(f, "127.0.0.2");
    EXPECT_NE(text.find("\"mib_per_s\":1.7,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"avg_mib_per_s\":0.3,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"percent\":33.33,"), std::string::npos) << text;
    const nlohmann::json j = nlohmann::json::parse(text);
    for (const char *key :
         {"op",          "phase",     "unit",          "percent",    "bytes",     "bytes_this_run",
          "total_bytes", "mib_per_s", "avg_mib_per_s", "eta_s",      "elapsed_s", "since_data_s",
          "lba",         "bad_units", "recovered",     "rerequests", "resends",   "status_requests",
          "gaps",        "done"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_EQ(j["lost"], 11);
    EXPECT_EQ(j["late"], 22);
    EXPECT_EQ(j["out_of_order"], 33);
    EXPECT_EQ(j["recovered"],
              nlohmann::json::parse(R"({"total":103086,"rerequests":98765,"resends":4321})"));
    f.eta = -1;
    f.lba = -1;
    const nlohmann::json unknown = nlohmann::json::parse(FormatProgressJson(f, ""));
    EXPECT_TRUE(unknown["eta_s"].is_null());
    EXPECT_TRUE(unknown["lba"].is_null());
}

// The library's sends after kivctl's own request: re-requests at new
// addresses, resends at the same one, and the recovery timer's requests,
// which the trace shows as sends or repeats too and which count on their own.
TEST(ProgressRecovered, RecoveryRequestsArePartsOfTheirOwn)
{
    const struct {
        const char *op;
        TraceCounts counts;
        std::vector<int64_t> parts; // as the figures list them
    } cases[] = {
        // 1 own request, 3 re-requests; 2 resends of which 1 the timer's;
        // 2 recovery requests at new addresses.
        {"read",
         [] {
             TraceCounts c;
             c.sends = 1 + 3 + 2;
             c.repeats = 2 + 1;
             c.ownSends = 1;
             c.recoveryRequests = 3;
             c.recoverySends = 2;
             return c;
         }(),
         {3, 2, 3}},
        // A write's chunks each go to a new address (and are no losses); the
        // timer's go again to the same one.
        {"write",
         [] {
             TraceCounts c;
             c.sends = 1 + 9;
             c.repeats = 4;
             c.ownSends = 1;
             c.recoveryRequests = 3;
             return c;
         }(),
         {1, 3}},
    };
    for (const auto &c : cases) {
        Progress p(ProgressMode::None, c.op, 1 << 20, 0);
        p.SetBaseline(TraceCounts{});
        const ProgressFigures f = p.Figures(c.counts);
        std::vector<int64_t> got;
        for (const RecoveredLosses::Part &part : f.recovered.parts)
            got.push_back(part.count);
        EXPECT_EQ(got, c.parts) << c.op;
        EXPECT_EQ(f.recovered.parts.back().name, "recovery requests");
        EXPECT_EQ(f.recovered.parts.back().jsonName, "recovery_requests");
    }
}

TEST(RateLog, KeepsEveryRunBoundedAndReadsItsOwnLinesBack)
{
    RateLog log;
    log.StartRun("2026-01-02 03:04:05");
    for (int s = 0; s <= 10000; ++s) {
        log.Offer(s * 0.5, int64_t{s} * 1000);
    }
    log.Close(5000.25, 10'000'500);
    ASSERT_EQ(log.Runs().size(), 1u);
    // A copy: the next StartRun may move the runs, and a reference would dangle.
    const std::vector<RateLog::Sample> samples = log.Runs()[0].samples;
    EXPECT_LE(samples.size(), RateLog::kMaxSamples + 1);
    EXPECT_EQ(samples.front().seconds, 0);
    EXPECT_EQ(samples.back().seconds, 5000.25);
    EXPECT_EQ(samples.back().bytes, 10'000'500);
    for (size_t i = 1; i < samples.size(); ++i) {
        EXPECT_GT(samples[i].seconds, samples[i - 1].seconds);
    }
    log.StartRun("2026-01-02 05:00:00");
    log.Close(2, 4096);
    const RateLog back = RateLog::Parse("# Mapfile\n" + log.Lines() + "0x0 0x200 +\n");
    ASSERT_EQ(back.Runs().size(), 2u);
    EXPECT_EQ(back.Runs()[0].start, "2026-01-02 03:04:05");
    EXPECT_EQ(back.Runs()[0].samples.size(), samples.size());
    EXPECT_EQ(back.Runs()[1].samples.back().bytes, 4096);
    for (int i = 0; i < 20; ++i) {
        log.StartRun("later");
    }
    EXPECT_EQ(log.Runs().size(), RateLog::kMaxRuns);
}

} // namespace
} // namespace kivctl
