// SPDX-License-Identifier: Apache-2.0
// kivctl's counts of what happened on the way, through the command as a
// user runs it: datagrams lost and asked for again, answers that were only
// late, and copies or reordering, each on its own; the first send of an
// operation is never counted as a resend. The last JSON progress object and
// the summary line must say the same.
#include "KivctlFixture.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace kivctltest
{
namespace
{

using kivsim::Kind;

struct LossCase {
    const char *name;
    bool write;
    int64_t lba;
    const char *recoveryMs; // "0": the library's own resends only
    void (*faults)(kivsim::Faults &);
    int64_t lost, late, outOfOrder, askedAgain; // askedAgain < 0: any
};

void PrintTo(const LossCase &c, std::ostream *os)
{
    *os << c.name;
}

void NoFaults(kivsim::Faults &) {}

constexpr int64_t kUnits = 4096;

const LossCase kCases[] = {
    // The library's last-sent address starts at 0, so the first send to
    // LBA 0 is traced as a repeat.
    {"CleanWriteAtLbaZero", true, 0, "0", NoFaults, 0, 0, 0, 0},
    {"CleanReadAtLbaZero", false, 0, "0", NoFaults, 0, 0, 0, 0},
    {"LostDataDatagram", false, 100, "0", [](kivsim::Faults &f) { f.To(Kind::Data).drop.at = {5}; },
     1, 0, 0, 1},
    {"DuplicatedData", false, 100, "0",
     [](kivsim::Faults &f) {
         f.To(Kind::Data).duplicate.at = {5, 9};
     },
     0, 0, 2, 0},
    {"ReorderedData", false, 100, "0",
     [](kivsim::Faults &f) {
         f.To(Kind::Data).reorder.at = {5};
         f.reorderWindow = 1;
     },
     0, 0, 1, -1},
    {"LostChunk", true, 100, "0", [](kivsim::Faults &f) { f.From(Kind::Data).drop.at = {3}; }, 1, 0,
     0, 1},
    {"DuplicatedAcknowledgement", true, 100, "0",
     [](kivsim::Faults &f) { f.To(Kind::Response).duplicate.at = {2}; }, 0, 0, 1, 0},
};

class LossCounts : public KivctlTest, public ::testing::WithParamInterface<LossCase>
{
};

TEST_P(LossCounts, TellLossesLateAnswersAndReorderingApart)
{
    const LossCase &c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    c.faults(u.faults);
    StartUnits({u});
    const std::string lba = std::to_string(c.lba);
    std::vector<std::string> args = {"--recovery-ms", c.recoveryMs};
    if (c.write) {
        WriteFile("w.bin", RandomBytes(kUnits * 512, 7));
        args.insert(args.end(), {"write", "127.0.0.2", "--lba", lba, "-i", "w.bin"});
    } else {
        args.insert(args.end(), {"read", "127.0.0.2", "--lba", lba, "--count",
                                 std::to_string(kUnits), "-o", "r.img"});
    }
    args.insert(args.end(), {"--progress", "json"});
    const RunResult r = Kivctl(args);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    nlohmann::json last;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') {
            last = nlohmann::json::parse(line);
        }
    }
    ASSERT_TRUE(last.is_object()) << r.err;
    EXPECT_EQ(last["lost"], c.lost) << r.out;
    EXPECT_EQ(last["late"], c.late) << r.out;
    EXPECT_EQ(last["out_of_order"], c.outOfOrder) << r.out;
    if (c.askedAgain >= 0) {
        EXPECT_EQ(last["recovered"]["total"], c.askedAgain) << r.out;
    }
    const std::string summary =
        ", lost and asked again " + std::to_string(c.lost) + ", late answers " +
        std::to_string(c.late) + ", duplicated or reordered " + std::to_string(c.outOfOrder) +
        ", requests sent again " + std::to_string(last["recovered"]["total"].get<int64_t>());
    EXPECT_NE(r.out.find(summary), std::string::npos) << summary << " in\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Kivctl, LossCounts, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctltest
