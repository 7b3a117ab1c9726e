// SPDX-License-Identifier: Apache-2.0
// What the trace says happened to an operation's datagrams, from traces of
// the forms the library writes: losses asked for again, answers that were
// only late, copies and reordering, each told apart; kivctl's own first
// send never counts, whatever letter it is traced with.
#include "TraceScanner.h"

#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

struct LedgerCase {
    const char *name;
    bool write;
    std::string before; // traced before kivctl's own request
    std::string trace;  // from kivctl's own request on
    LossCounts want;
    std::vector<int64_t> refused = {}; // a write's refused chunks
};

} // namespace

void PrintTo(const LossCounts &c, std::ostream *os)
{
    *os << "lost " << c.lost << ", late " << c.late << ", out of order " << c.outOfOrder;
}

namespace
{

void PrintTo(const LedgerCase &c, std::ostream *os)
{
    *os << c.name;
}

const LedgerCase kCases[] = {
    // The library's last-sent address starts at 0: the first send to LBA 0
    // is a lone "s".
    {"OwnFirstSendAtLbaZero", true, "", "s\nStrmPktCmd_AccessData Response Error: 0\n\nS=2; ", {}},
    {"OwnSendAfterAnEarlierStream", false, "\nS=500; ", "\nS=100; R=100(exp:508); ", {}},
    // Datagram 110 lost: the stream skips it, the library asks from 110,
    // and the answer's stream fills the hole.
    {"LostDatagramAskedAgain",
     false,
     "",
     "\nS=100; R=112(exp:110); \nS=110; R=110(exp:140); ",
     {1, 0, 0}},
    // Datagram 110 only reordered: it comes with its stream going on right
    // after it; the restart the library asked for comes later.
    {"ReorderedDatagram",
     false,
     "",
     "\nS=100; R=112(exp:110); \nS=110; R=110(exp:114); R=114(exp:112); R=110(exp:140); ",
     {0, 0, 1}},
    // Datagram 110 held up: the library's request brings it first, and the
    // datagram itself comes later, after another request went out.
    {"DelayedDatagram",
     false,
     "",
     "\nS=100; R=112(exp:110); \nS=110; R=110(exp:140); R=150(exp:148); \nS=148; "
     "R=148(exp:160); R=110(exp:170); R=170(exp:112); ",
     {1, 1, 0}},
    {"DuplicatedDatagrams", false, "", "\nS=100; R=104(exp:106); R=120(exp:122); ", {0, 0, 2}},
    // A stream that skips ahead again, the old one before the library's
    // request reached the unit or the new one after it: each skip the
    // library asks for is a loss.
    {"LossesInBothStreams",
     false,
     "",
     "\nS=100; R=112(exp:110); \nS=110; R=130(exp:128); R=110(exp:140); R=120(exp:118); "
     "\nS=118; R=118(exp:150); ",
     {2, 0, 0}},
    // Silence, then the same request again: its data coming twice shows
    // that the first answer was only late.
    {"ResendWhoseFirstAnswerWasLate", false, "", "\nS=100; s R=100(exp:164); ", {0, 1, 0}},
    {"ResendAfterALoss", false, "", "\nS=100; s", {1, 0, 0}},
    {"RecoveryRequestOnACleanLink",
     false,
     "",
     "\nS=100; \nRecovery request: no data in order for 3 ms; \nS=150; R=150(exp:160); ",
     {0, 1, 0}},
    // A busy unit gets the request again after a pause: nothing was lost.
    {"BusyUnitAskedAgain", false, "", "\nS=100; \nStrmPktCmd_Status: 3\ns", {}},
    // A write's chunk sent again: lost unless a second answer comes for it,
    // which may come after the next chunk went out.
    {"WriteChunkLost",
     true,
     "",
     "\nS=100; s\nStrmPktCmd_AccessData Response Error: 0\n\nS=102; ",
     {1, 0, 0}},
    {"WriteChunkAnswerLate",
     true,
     "",
     "\nS=100; s\nStrmPktCmd_AccessData Response Error: 0\n\nS=102; \nStale StrmPktCmd_AccessData "
     "Response ignored: LBA=100 Count=2\n",
     {0, 1, 0}},
    {"WriteAnswerCopied",
     true,
     "",
     "\nS=100; \nStrmPktCmd_AccessData Response Error: 0\n\nS=102; \nStale StrmPktCmd_AccessData "
     "Response ignored: LBA=100 Count=2\n",
     {0, 0, 1}},
    {"WriteRefusesTwoChunks",
     true,
     "\nStrmPktCmd_AccessData Response Error: 9\n",
     "\nS=100; \nStrmPktCmd_AccessData Response Error: 9\n\nS=102; \nStrmPktCmd_AccessData "
     "Response Error: 0\n\nS=104; \nStrmPktCmd_AccessData Response Error: 9\n",
     {},
     {100, 104}},
};

class LossLedgerTest : public ::testing::TestWithParam<LedgerCase>
{
};

TEST_P(LossLedgerTest, TellsWhatHappenedHoweverThePipeCutsTheTrace)
{
    const LedgerCase &c = GetParam();
    for (size_t chunk : {size_t{1}, size_t{3}, c.trace.size()}) {
        TraceScanner scanner;
        std::string kept;
        scanner.Feed(c.before.data(), c.before.size(), &kept);
        const TraceCounts base = scanner.Counts();
        scanner.ExpectOwnSend(c.write);
        for (size_t pos = 0; pos < c.trace.size(); pos += chunk) {
            const std::string piece = c.trace.substr(pos, chunk);
            scanner.Feed(piece.data(), piece.size(), &kept);
        }
        // A trace that goes on, so that a pending "s" is taken.
        scanner.Feed("\n", 1, &kept);
        const TraceCounts got = scanner.Counts();
        EXPECT_EQ(got.losses, c.want)
            << "chunk " << chunk << ": lost " << got.losses.lost << " late " << got.losses.late
            << " out of order " << got.losses.outOfOrder;
        EXPECT_EQ(got.ownSends - base.ownSends, 1) << "chunk " << chunk;
        EXPECT_EQ(scanner.Refused().lbas, c.refused) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Traces, LossLedgerTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctl
