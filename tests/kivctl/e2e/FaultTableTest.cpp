// SPDX-License-Identifier: Apache-2.0
// Writes and reads through a unit whose faults once made kivctl say
// "complete" about data that never arrived. Whatever the faults, kivctl
// says "complete" only when the unit holds exactly what was written (or
// the image holds exactly what the unit has), and otherwise fails.
#include "KivctlFixture.h"

namespace kivctltest
{
namespace
{

using kivsim::Kind;

constexpr int64_t kLba = 1000;

struct WriteCase {
    const char *name;
    int64_t units;
    std::vector<std::string> kivctlOptions;
    void (*faults)(kivsim::UnitConfig &);
    bool mayComplete; // false: the unit cannot store it all, so kivctl must not say complete
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

// The answer to the third chunk 30 ms late while chunks 6 to 10 are lost.
void LateThirdAnswer(kivsim::UnitConfig &u)
{
    u.faults.To(Kind::Response).delay.at = {3};
    u.faults.delayMs = 30;
    u.faults.From(Kind::Data).drop.at = {6, 7, 8, 9, 10};
}

const WriteCase kWriteCases[] = {
    {"LateAnswerWhileChunksAreLost", 80, {}, LateThirdAnswer, true},
    {"RefusedChunkAmongLateAnswers",
     80,
     {},
     [](kivsim::UnitConfig &u) {
         LateThirdAnswer(u);
         u.badRanges = {{1008, 2, 7, 0xE0, 512}};
     },
     false},
    {"DuplicatedFirstAnswerOfANextUnit",
     80,
     {},
     [](kivsim::UnitConfig &u) {
         u.ackFields = kivsim::AckFields::NextAndDone;
         u.faults.To(Kind::Response).duplicate.at = {1};
         u.faults.From(Kind::Data).drop.at = {20};
     },
     true},
    {"FirstChunkAnswersAndAlwaysBusy",
     8,
     {},
     [](kivsim::UnitConfig &u) {
         u.ackFields = kivsim::AckFields::FirstChunk;
         u.writeBusyMs = 600000;
     },
     true},
};

class FaultTableWrite : public KivctlTest, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(FaultTableWrite, CompleteOnlyWhenTheUnitHoldsTheFile)
{
    const WriteCase &c = GetParam();
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    c.faults(u);
    StartUnits({u});
    const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(c.units) * 512, 11);
    WriteFile("w.bin", data);
    std::vector<std::string> args = c.kivctlOptions;
    for (const char *a : {"write", "127.0.0.2", "--lba", "1000", "-i", "w.bin"}) {
        args.push_back(a);
    }
    const RunResult r = Kivctl(args, 60000);
    ASSERT_FALSE(r.timedOut);
    const bool complete = r.out.size() >= 9 && r.out.substr(r.out.size() - 9) == "complete\n" &&
                          r.out.find("incomplete") == std::string::npos;
    if (c.mayComplete) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(complete) << r.out;
    } else {
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_FALSE(complete) << r.out;
    }
    if (complete || r.exitCode == 0) {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(complete) << r.out;
        EXPECT_EQ(Bytes(Sim().ReadImage(0, kLba, c.units)), Bytes(data))
            << "kivctl said complete, but the unit does not hold the file";
    }
}

INSTANTIATE_TEST_SUITE_P(Kivctl, FaultTableWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto &info) { return std::string(info.param.name); });

// 2000 units with 10 % of the chunks lost and 2 % of the answers 20 ms late,
// for several seeds: each run either ends complete with the file on the unit,
// or fails.
TEST_F(KivctlTest, SeededLossAndLateAnswersNeverEndCompleteWithUnitsMissing)
{
    const std::vector<uint8_t> data = RandomBytes(2000 * 512, 3);
    WriteFile("w.bin", data);
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        kivsim::UnitConfig u = kivsim::DefaultUnit(0);
        u.faults.seed = seed;
        u.faults.To(Kind::Response).delay.probability = 0.02;
        u.faults.delayMs = 20;
        u.faults.From(Kind::Data).drop.probability = 0.1;
        StartUnits({u});
        const RunResult r = Kivctl({"write", "127.0.0.2", "--lba", "1000", "-i", "w.bin"});
        ASSERT_FALSE(r.timedOut);
        const bool complete = r.out.size() >= 9 && r.out.substr(r.out.size() - 9) == "complete\n" &&
                              r.out.find("incomplete") == std::string::npos;
        EXPECT_EQ(r.exitCode == 0, complete) << r.out;
        if (complete) {
            EXPECT_EQ(Bytes(Sim().ReadImage(0, kLba, 2000)), Bytes(data));
        }
        Sim().Stop();
        std::remove(Path("w.bin.wmap").c_str());
    }
}

// The only data datagram of a 2-unit read is lost and the unit's answer
// comes twice: the read must not end with an empty image said complete.
TEST_F(KivctlTest, LostDataAndDuplicatedAnswerDoNotEndAReadEmpty)
{
    for (const char *recovery : {"2", "0"}) {
        SCOPED_TRACE(recovery);
        kivsim::UnitConfig u = kivsim::DefaultUnit(0);
        u.faults.To(Kind::Data).drop.at = {1};
        u.faults.To(Kind::Response).duplicate.at = {1};
        StartUnits({u});
        const RunResult r = Kivctl({"--recovery-ms", recovery, "read", "127.0.0.2", "--lba", "0",
                                    "--count", "2", "-o", "r.img", "--force"});
        ASSERT_FALSE(r.timedOut);
        if (r.exitCode == 0) {
            EXPECT_EQ(ReadFile("r.img"), Bytes(Sim().ReadImage(0, 0, 2)))
                << "kivctl ended the read with 0";
            EXPECT_NE(r.out.find("2 units finished"), std::string::npos) << r.out;
        }
        Sim().Stop();
    }
}

} // namespace
} // namespace kivctltest
