// SPDX-License-Identifier: Apache-2.0
// The trace reader: what it picks out of the library's trace must not
// depend on where the pipe cut the stream.
#include "TraceScanner.h"

#include "KivTracePhrases.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

// One trace and what a scanner must report after reading it: the counters, the unit addresses in
// the order found, and the last failure line, empty when there is none. The builder functions
// below make the cases, and the parameterised test feeds each trace several times, cut into pieces
// of different sizes, and expects the same findings each time.
struct ScanCase {
    const char *name;
    std::string trace;
    TraceCounts want;
    std::vector<std::string> units;
    std::string failure;
};

// Names the case in test output.
void PrintTo(const ScanCase &c, std::ostream *os)
{
    *os << c.name;
}

// Compares field by field, so that a failure names both the counter and the piece size that broke
// it. A counter added to TraceCounts needs a line here too, or the cases will not check it.
void ExpectCounts(const TraceCounts &got, const TraceCounts &want, size_t chunk)
{
    EXPECT_EQ(got.gaps, want.gaps) << "chunk " << chunk;
    EXPECT_EQ(got.sends, want.sends) << "chunk " << chunk;
    EXPECT_EQ(got.repeats, want.repeats) << "chunk " << chunk;
    EXPECT_EQ(got.statusRequests, want.statusRequests) << "chunk " << chunk;
    EXPECT_EQ(got.acks, want.acks) << "chunk " << chunk;
    EXPECT_EQ(got.ackErrors, want.ackErrors) << "chunk " << chunk;
    EXPECT_EQ(got.firstAckError, want.firstAckError) << "chunk " << chunk;
    EXPECT_EQ(got.firstAckErrorLba, want.firstAckErrorLba) << "chunk " << chunk;
    EXPECT_EQ(got.completions, want.completions) << "chunk " << chunk;
    EXPECT_EQ(got.lastResult, want.lastResult) << "chunk " << chunk;
    EXPECT_EQ(got.recoveryRequests, want.recoveryRequests) << "chunk " << chunk;
    EXPECT_EQ(got.recoverySends, want.recoverySends) << "chunk " << chunk;
}

class TraceScannerTest : public ::testing::TestWithParam<ScanCase>
{
};

TEST_P(TraceScannerTest, SameFindingsHoweverThePipeCutsTheTrace)
{
    const ScanCase &c = GetParam();
    // Size 1 puts a cut between any two bytes, so the scanner must carry its state across calls;
    // the last size feeds the trace in one call. The sizes between let a cut fall at different
    // places within a phrase.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.trace.size()}) {
        TraceScanner scanner;
        std::string kept;
        for (size_t pos = 0; pos < c.trace.size(); pos += chunk) {
            const std::string piece = c.trace.substr(pos, chunk);
            scanner.Feed(piece.data(), piece.size(), &kept);
        }
        ExpectCounts(scanner.Counts(), c.want, chunk);
        EXPECT_EQ(scanner.UnitAddresses(), c.units) << "chunk " << chunk;
        EXPECT_EQ(scanner.LastFailureLine(), c.failure) << "chunk " << chunk;
        // These traces hold no sync markers, so what Feed appends to kept over the calls must add
        // up to the input, byte for byte.
        EXPECT_EQ(kept, c.trace) << "chunk " << chunk;
    }
}

// Fills in the four counters that most cases need. The others keep the defaults of TraceCounts
// until a builder sets them on c.want.
TraceCounts Counts(int64_t gaps, int64_t sends, int64_t repeats, int64_t status)
{
    TraceCounts c;
    c.gaps = gaps;
    c.sends = sends;
    c.repeats = repeats;
    c.statusRequests = status;
    return c;
}

ScanCase Units()
{
    ScanCase c{
        "UnitLinesInRegistryOrder", "", Counts(0, 0, 0, 0), {"192.168.1.20", "127.0.0.2"}, ""};
    const std::string line2 =
        "\nCKivDataStrm: KIV v100 33554559: KIVSIM sim (M1/0/0)\n   ZEK:5A10  "
        "KIVTerminal:1\n   Source: kivsim pattern image\n";
    const std::string line1 =
        "\nCKivDataStrm: KIV v1A2 335653056: A B (M1/2/3)\n   ZEK:1  KIVTerminal:2\n"
        "   Source: x y\n";
    // "sent" is a word, not resend markers.
    c.trace =
        "Opening... CKivDataStrm Listening on UDP Port CC47\n\nCKivDataStrm sent DiscoverService "
        "request to all.\nOpening Completed\n" +
        line1 + line2 + line1;
    return c;
}

ScanCase ReadWithGap()
{
    // Data at the requested address are no gap; 4 where 2 was expected is,
    // and the unit's restart at the re-requested 2 is not.
    ScanCase c{
        "ReadWithOneGap",
        "\nS=0; R=0(exp:96); R=4(exp:2); \nS=2; R=2(exp:8); \nAll AccessData LBAs have been "
        "received.\n\nStrmPktCmd_AccessData Response Error: 0\nSaveEnd; \nOperation is completed. "
        "Error: 0\n",
        Counts(1, 2, 0, 0),
        {},
        ""};
    // A read has a response line as well, and with Error 0 it counts as an acknowledgement but not
    // as an acknowledgement error.
    c.want.acks = 1;
    c.want.completions = 1;
    c.want.lastResult = 0;
    return c;
}

ScanCase Resends()
{
    // Four repeats: two from "ss" after the send and two from "s.s", where the dot counts for
    // nothing. The letters in "Sent Status request" must not add to them; that line counts as one
    // status request.
    ScanCase c{"ResendsAndStatusRequests",
               "\nS=100; ss\nSent Status request to 127.0.0.2\ns.s\nStrmPktCmd_Status: 2\n"
               "\nOperation is completed. Error: 4\n",
               Counts(0, 1, 4, 1),
               {},
               ""};
    c.want.completions = 1;
    c.want.lastResult = 4;
    return c;
}

ScanCase WriteAcks()
{
    ScanCase c{"WriteChunkRefusedInTheMiddle",
               "\nS=10; \nStrmPktCmd_AccessData Response Error: 0\n\nS=12; \nStrmPktCmd_AccessData "
               "Response Error: 7\n\nS=14; \nStrmPktCmd_AccessData Response Error: 9\n\nS=16; "
               "\nStrmPktCmd_AccessData Response Error: 0\n\nOperation is completed. Error: 0\n",
               Counts(0, 4, 0, 0),
               {},
               ""};
    c.want.acks = 4;
    c.want.ackErrors = 2;
    // An acknowledgement belongs to the send before it, so error 7 goes with S=12. The later error
    // 9 raises ackErrors to 2 but does not replace the first error or its address, and neither
    // does the completion with Error 0.
    c.want.firstAckError = 7;
    c.want.firstAckErrorLba = 12;
    c.want.completions = 1;
    c.want.lastResult = 0;
    return c;
}

// The recovery timer's requests: its reason, then the send line, in one
// piece; to the same address ("s") or to a new one ("\nS="). Words of the
// reasons are no resend markers.
ScanCase Recovery()
{
    // Five repeats: one after each of the first two reasons, two after S=6, and one after the last
    // reason. The second of them is followed by "R=2" with nothing between, so a marker has to
    // count without a separator behind it. The opening "Recovery timer on" line is no request.
    ScanCase c{"RecoveryRequestsAmongTheSends",
               "Recovery timer on: 2 ms (KIVAPI_RECOVERY_MS)\n\nS=0; R=4(exp:2); \nS=2; "
               "\nRecovery request: no data in order for 2 ms; s\nRecovery request: no data in "
               "order for 4 ms; sR=2(exp:8); \nStrmPktCmd_AccessData Response Error: 0\n"
               "\nRecovery request: the answer ended with 4 units missing; \nS=6; ss"
               "\nRecovery request: no acknowledgement for 2 ms; s",
               Counts(1, 3, 5, 0),
               {},
               ""};
    c.want.acks = 1;
    c.want.recoveryRequests = 4;
    // Of the four requests, only the one followed by S=6 goes to a new address. That send is also
    // among the three ordinary sends; the other three requests show up as repeats.
    c.want.recoverySends = 1;
    return c;
}

// The reason is expected without the "Opening... " before it on the same line, and the general
// "failed to open" line after it must not take its place.
ScanCase OpenFailure()
{
    return {"OpenFailureKeepsTheReason",
            "Opening... bind() failed with error 10049\nCKivDataStrm failed to open\n",
            Counts(0, 0, 0, 0),
            {},
            "bind() failed with error 10049"};
}

INSTANTIATE_TEST_SUITE_P(Traces, TraceScannerTest,
                         ::testing::Values(Units(), ReadWithGap(), Resends(), WriteAcks(),
                                           Recovery(), OpenFailure()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TraceScannerSync, MarkersAreSeenAndLeftOutOfTheTrace)
{
    TraceScanner scanner("k3y");
    // The first marker stands in the middle of a line, between a send and its resend letter.
    // Taking it out must leave the line's state alone, or the "s" after it would not count as a
    // repeat.
    const std::string text = "\nS=1; " + scanner.SyncMarker(3) + "s\n" + scanner.SyncMarker(4);
    std::string kept;
    for (char ch : text) {
        scanner.Feed(&ch, 1, &kept);
    }
    EXPECT_EQ(kept, "\nS=1; s\n");
    // This is the number carried by the latest marker, not how many markers were seen: two went
    // by, numbered 3 and 4.
    EXPECT_EQ(scanner.SyncSeen(), 4u);
    EXPECT_EQ(scanner.Counts().repeats, 1);
}

// Marker bytes that come with the library's trace (a unit's text, when the
// library lets it through) are trace like any other byte: they stay in the
// trace file, hide nothing that follows, and count as no sync, even when
// they copy the marker's form without this run's key.
TEST(TraceScannerSync, MarkerBytesOfTheTraceAreTrace)
{
    // A completion line put after the marker bytes. If the scanner went on waiting for the rest of
    // a marker, it would swallow this line and the count of completions would fall short.
    const std::string lib = "\nOperation is completed. Error: 0\n";
    // Literals are split after \x1E where a letter from a to f follows, since a hex escape takes
    // in as many hex digits as it finds and "\x1Eb" would be a single character.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"one marker byte", "a\x1E"
                            "b"},
        {"two marker bytes", "\x1E\x1E"},
        {"a marker of another run", "\x1Ekivctl-sync:0123456789abcdef:99\x1E"},
        {"a marker without a key", "\x1Ekivctl-sync:99\x1E"},
        {"this run's prefix without digits", "\x1Ekivctl-sync:k3y:\x1E"},
        {"this run's prefix, then not a digit", "\x1Ekivctl-sync:k3y:12x\x1E"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t chunk : {size_t{1}, size_t{5}, size_t{1000}}) {
            TraceScanner scanner("k3y");
            // The bytes under test come both before and after a real marker, so they may neither
            // hide the marker nor be affected by it. Only marker 7 may be missing from kept, and
            // both completion lines must be counted.
            const std::string text = c.text + lib + scanner.SyncMarker(7) + c.text + lib;
            std::string kept;
            for (size_t pos = 0; pos < text.size(); pos += chunk) {
                const std::string piece = text.substr(pos, chunk);
                scanner.Feed(piece.data(), piece.size(), &kept);
            }
            EXPECT_EQ(kept, c.text + lib + c.text + lib) << "chunk " << chunk;
            EXPECT_EQ(scanner.SyncSeen(), 7u) << "chunk " << chunk;
            EXPECT_EQ(scanner.Counts().completions, 2) << "chunk " << chunk;
        }
    }
}

TEST(TraceScannerSync, EveryRunHasAKeyOfItsOwn)
{
    // The number is the same on both sides, so the markers can differ only through the key that a
    // scanner picks when it is given none.
    EXPECT_NE(TraceScanner().SyncMarker(1), TraceScanner().SyncMarker(1));
}

// ------------------------------------------------------------ hostile texts

KivInfo Record(const std::string &str1, uint32_t terminal)
{
    // Starts from zeroes, so the fields not set here, bM2 and bM3 among them, print as 0 and the
    // texts are padded with zero bytes.
    KivInfo info{};
    std::snprintf(info.szKivStr1, sizeof info.szKivStr1, "%s", str1.c_str());
    std::snprintf(info.szKivStr2, sizeof info.szKivStr2, "Simulated KIV unit");
    std::snprintf(info.szSourceStr1, sizeof info.szSourceStr1, "kivsim");
    std::snprintf(info.szSourceStr2, sizeof info.szSourceStr2, "pattern image");
    info.wM1 = 1;
    info.wKivVersion = 0x100;
    // Ties this value to the terminal number, so that the three units of the test differ in two
    // fields although their texts are alike. Terminal 2 gives 5A12.
    info.dwZek = 0x5A10 + terminal;
    info.dwKivTerminal = terminal;
    return info;
}

// The unit line of a library that escapes control bytes, or of one that
// lets a unit's texts through as they came.
std::string UnitLine(const KivInfo &info, uint8_t last, bool escaping)
{
    // The length is limited to the field because a test text may fill it to the last byte and
    // leave no terminator.
    auto text = [&](const char *field, size_t space) {
        return escaping ? TraceText(field, space) : std::string(field, strnlen(field, space));
    };
    char head[96];
    // Builds the address 127.0.0.x with its first part in the lowest byte: a last part of 2 gives
    // 0x0200007F, printed as 33554559. The cast keeps the shift unsigned, since a uint8_t would be
    // promoted to int and a large value would reach the sign bit.
    std::snprintf(head, sizeof head, "\nCKivDataStrm: KIV v%X %u: ", info.wKivVersion,
                  0x7Fu | (unsigned(last) << 24));
    char tail[96];
    std::snprintf(tail, sizeof tail,
                  " (M%u/%u/%u)\n   ZEK:%X  KIVTerminal:%X\n   Source: ", unsigned(info.wM1),
                  unsigned(info.bM2), unsigned(info.bM3), info.dwZek, info.dwKivTerminal);
    return head + text(info.szKivStr1, sizeof info.szKivStr1) + " " +
           text(info.szKivStr2, sizeof info.szKivStr2) + tail +
           text(info.szSourceStr1, sizeof info.szSourceStr1) + " " +
           text(info.szSourceStr2, sizeof info.szSourceStr2) + "\n";
}

struct Hostile {
    const char *name;
    std::string text; // in one of the unit's texts
};

// Three units at 127.0.0.2, .3 and .4 announce in this order; the second
// carries the hostile text in each of its texts in turn. Whatever the text
// and whether the library escapes it or not, no index is given the address
// of another unit; with the escaping library every unit keeps its own. (A
// library that lets a forged line through can cost a unit its address,
// which kivctl then shows as unknown.)
TEST(TraceScannerHostile, ForgedLinesNameNoUnit)
{
    // This line mixes two units: the ZEK and KIVTerminal values are those of the second unit,
    // which carries the text, but the address is that of the first, 127.0.0.2. A scanner that
    // believed it would give the second unit its neighbour's address.
    const std::string fake = "\nCKivDataStrm: KIV v100 33554559: KIVSIM Simulated KIV unit (M1/0/0)"
                             "\n   ZEK:5A12  KIVTerminal:2\n   Source: kivsim pattern image\n";
    // Some literals are split after a hex escape because the next character is a digit, which the
    // escape would otherwise take in.
    const Hostile cases[] = {
        {"newline and a fake unit line", fake},
        {"a fake unit line at the end of the line", "x" + fake.substr(0, fake.size() - 1)},
        {"a fake completion line", "\nOperation is completed. Error: 4\n"},
        {"marker bytes", "\x1E"
                         "kivctl-sync:1\x1E"},
        {"escape sequences", "\x1B[2J\x1B]0;x\x07"},
        {"delete", "\x7F\x7F"},
        {"C1 controls", "\x9B"
                        "2J\x9D"
                        "0;x\x9C\xC2\x85"},
    };
    for (const Hostile &h : cases) {
        for (int field = 0; field < 4; ++field) {
            for (bool escaping : {true, false}) {
                SCOPED_TRACE(std::string(h.name) + ", text " + std::to_string(field + 1) +
                             (escaping ? ", escaped" : ", as it came"));
                KivInfo units[3] = {Record("KIVSIM", 1), Record("KIVSIM", 2), Record("KIVSIM", 3)};
                char *const fields[] = {units[1].szKivStr1, units[1].szKivStr2,
                                        units[1].szSourceStr1, units[1].szSourceStr2};
                const size_t spaces[] = {sizeof units[1].szKivStr1, sizeof units[1].szKivStr2,
                                         sizeof units[1].szSourceStr1,
                                         sizeof units[1].szSourceStr2};
                // Clears the whole field first, so that nothing of the ordinary text is left
                // behind a shorter one. The copy is cut to the field's size, and a text that long
                // leaves the field without a terminator.
                std::memset(fields[field], 0, spaces[field]);
                std::memcpy(fields[field], h.text.data(), std::min(h.text.size(), spaces[field]));
                std::string trace;
                for (uint8_t i = 0; i < 3; ++i) {
                    trace += UnitLine(units[i], uint8_t(2 + i), escaping);
                }
                TraceScanner scanner("k3y");
                std::string kept;
                scanner.Feed(trace.data(), trace.size(), &kept);
                const std::string own[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
                for (size_t i = 0; i < 3; ++i) {
                    // The lookup takes both the index and the unit's record. An empty answer means
                    // the address is unknown, which is allowed only where the texts came through
                    // unescaped.
                    const std::string got = scanner.AddressOf(i, units[i]);
                    EXPECT_TRUE(got.empty() || got == own[i]) << "index " << i << ": " << got;
                    if (escaping) {
                        EXPECT_EQ(got, own[i]) << "index " << i;
                    }
                }
                // Checked only for the escaping library: when a newline comes through as it is,
                // the fake completion starts a real line of its own and cannot be told from the
                // library's.
                if (escaping) {
                    EXPECT_EQ(scanner.UnitAddresses(), std::vector<std::string>(own, own + 3));
                    EXPECT_EQ(scanner.Counts().completions, 0);
                }
            }
        }
    }
}

// A unit line is taken only whole: the three lines, each complete and in
// its exact form, at the start of a line.
TEST(TraceScannerHostile, OnlyWholeUnitLinesInTheirExactFormCount)
{
    // The three lines of a correct announcement. Most cases below change or leave out one part and
    // keep the rest, so that a rejection can be put down to that part.
    const std::string head = "CKivDataStrm: KIV v100 33554559: A B (M1/0/0)\n";
    const std::string zek = "   ZEK:5A10  KIVTerminal:1\n";
    const std::string src = "   Source: s t\n";
    const struct {
        const char *name;
        std::string trace;
        bool unit;
    } cases[] = {
        {"whole", "\n" + head + zek + src, true},
        {"after other text on its line", "\nS=0; " + head + zek + src, false},
        {"without its ZEK line", "\n" + head + src, false},
        {"without its source line", "\n" + head + zek + "\n", false},
        {"another line between", "\n" + head + "s\n" + zek + src, false},
        {"address with a leading zero",
         "\nCKivDataStrm: KIV v100 033554559: A B (M1/0/0)\n" + zek + src, false},
        {"address beyond 32 bits",
         "\nCKivDataStrm: KIV v100 4294967296: A B (M1/0/0)\n" + zek + src, false},
        {"lower-case version", "\nCKivDataStrm: KIV v1a 33554559: A B (M1/0/0)\n" + zek + src,
         false},
        {"no M triple", "\nCKivDataStrm: KIV v100 33554559: A B\n" + zek + src, false},
        {"M triple out of range", "\nCKivDataStrm: KIV v100 33554559: A B (M1/256/0)\n" + zek + src,
         false},
        {"text after the triple", "\nCKivDataStrm: KIV v100 33554559: A B (M1/0/0) x\n" + zek + src,
         false},
        {"ZEK line with more", "\n" + head + "   ZEK:5A10  KIVTerminal:1 x\n" + src, false},
        {"texts holding a triple",
         "\nCKivDataStrm: KIV v100 33554559: A (M9/9/9) B (M1/0/0)\n" + zek + src, true},
        {"Windows line ends",
         "\r\n" + std::string("CKivDataStrm: KIV v100 33554559: A B (M1/0/0)\r\n") +
             "   ZEK:5A10  KIVTerminal:1\r\n   Source: s t\r\n",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TraceScanner scanner("k3y");
        std::string kept;
        scanner.Feed(c.trace.data(), c.trace.size(), &kept);
        EXPECT_EQ(scanner.UnitAddresses(),
                  c.unit ? std::vector<std::string>{"127.0.0.2"} : std::vector<std::string>{});
    }
}

// The lines kivctl acts on count only whole and exact.
TEST(TraceScannerHostile, ResultLinesCountOnlyWhole)
{
    const struct {
        const char *name;
        std::string trace;
        // The unfinished line gives 0 because more text could still follow the number; only the
        // line end settles it. A negative result is still a whole line and counts.
        int64_t completions;
        int64_t acks;
    } cases[] = {
        {"whole", "\nOperation is completed. Error: 4\n\nStrmPktCmd_AccessData Response Error: 7\n",
         1, 1},
        {"inside a line",
         "\nx Operation is completed. Error: 4\nx StrmPktCmd_AccessData Response Error: 7\n", 0, 0},
        {"followed by more",
         "\nOperation is completed. Error: 4 x\n\nStrmPktCmd_AccessData Response Error: 7x\n", 0,
         0},
        {"not ended yet", "\nOperation is completed. Error: 4", 0, 0},
        {"negative", "\nOperation is completed. Error: -1\n", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TraceScanner scanner("k3y");
        std::string kept;
        scanner.Feed(c.trace.data(), c.trace.size(), &kept);
        EXPECT_EQ(scanner.Counts().completions, c.completions);
        EXPECT_EQ(scanner.Counts().acks, c.acks);
    }
}

// The runs a write names before its completion line: taken whole and exact,
// tied to that completion, and however the pipe cuts the trace.
UnprovenList ScanUnproven(const std::string &trace, size_t chunk)
{
    TraceScanner scanner("k3y");
    std::string kept;
    // The last piece may be shorter. The list is asked for only after the whole trace has gone in,
    // so it describes the last completion line found.
    for (size_t pos = 0; pos < trace.size(); pos += chunk) {
        const std::string piece = trace.substr(pos, chunk);
        scanner.Feed(piece.data(), piece.size(), &kept);
    }
    return scanner.LastUnproven();
}

// Takes its numbers as text, so that the cases can pass ones that are not well formed, such as
// "0300" or "2x". The newline in front makes the phrase start a line whatever came before it.
std::string RunLine(const std::string &lba, const std::string &count)
{
    return "\nWrite not proven: LBA=" + lba + " Count=" + count + "\n";
}

const std::string kAck0 = "\nStrmPktCmd_AccessData Response Error: 0\n";
// The newline in front also ends a line left open, which is how the case cut short by the
// completion gets a run line without its count.
const std::string kUnprovedEnd = "\nOperation is completed. Error: 65536\n";

TEST(TraceScannerUnproven, RunsAreTiedToTheCompletionAfterThem)
{
    const struct {
        const char *name;
        std::string trace;
        // The runs read correctly before the last completion. A damaged line adds nothing here but
        // does not remove the good ones: after "202 2" and "0300 2" the run at 202 stays.
        std::vector<UnprovenRun> runs;
        // False once a line with the library's phrase could not be read or the trace reports
        // dropped lines, as runs may then be missing from the list. The phrase inside another
        // line, or in a unit's texts, leaves it true.
        bool exact;
        // Which completion line the list belongs to, counted from 1, with 0 before the first. Runs
        // that follow a completion are held back: in the third case the run at 9 stays out of the
        // list, which still belongs to completion 1.
        int64_t completion;
    } cases[] = {
        {"two runs",
         kAck0 + RunLine("202", "2") + RunLine("300", "1000") + kUnprovedEnd,
         {{202, 2}, {300, 1000}},
         true,
         1},
        {"a completion without runs has none",
         RunLine("1", "2") + kUnprovedEnd + "\nOperation is completed. Error: 0\n",
         {},
         true,
         2},
        {"runs after the completion wait for the next one",
         RunLine("1", "2") + kUnprovedEnd + RunLine("9", "9"),
         {{1, 2}},
         true,
         1},
        {"no completion yet", RunLine("1", "2"), {}, true, 0},
        {"Windows line ends",
         "\r\nWrite not proven: LBA=7 Count=1\r\n" + kUnprovedEnd,
         {{7, 1}},
         true,
         1},
        {"the largest run there is",
         RunLine("0", "9223372036854775807") + kUnprovedEnd,
         {{0, INT64_MAX}},
         true,
         1},
        // Not the library's lines: ignored.
        {"inside a line", "\nx Write not proven: LBA=1 Count=2\n" + kUnprovedEnd, {}, true, 1},
        {"in a unit's text",
         "\nCKivDataStrm: KIV v100 33554559: Write not proven: LBA=1 Count=2 (M1/0/0)\n"
         "   ZEK:5A10  KIVTerminal:1\n   Source: Write not proven: LBA=1 Count=2\n" +
             kUnprovedEnd,
         {},
         true,
         1},
        // The library's phrase, damaged: the list is not to be relied on.
        {"leading zero",
         RunLine("202", "2") + RunLine("0300", "2") + kUnprovedEnd,
         {{202, 2}},
         false,
         1},
        {"negative address", RunLine("-2", "2") + kUnprovedEnd, {}, false, 1},
        {"no units", RunLine("5", "0") + kUnprovedEnd, {}, false, 1},
        {"more on the line", RunLine("5", "2 x") + kUnprovedEnd, {}, false, 1},
        {"a letter after the count", RunLine("5", "2x") + kUnprovedEnd, {}, false, 1},
        {"a space before the address", RunLine(" 5", "2") + kUnprovedEnd, {}, false, 1},
        {"hexadecimal", RunLine("0x10", "2") + kUnprovedEnd, {}, false, 1},
        {"beyond the last address",
         RunLine("9223372036854775807", "1") + kUnprovedEnd,
         {},
         false,
         1},
        {"twenty digits", RunLine("10000000000000000000", "1") + kUnprovedEnd, {}, false, 1},
        {"cut short by the completion", "\nWrite not proven: LBA=5" + kUnprovedEnd, {}, false, 1},
        {"longer than any line",
         RunLine("5", "2" + std::string(5000, ' ')) + kUnprovedEnd,
         {},
         false,
         1},
        // Lines the library dropped may have named more runs.
        {"lines dropped before the completion",
         RunLine("202", "2") + "\nTrace lines dropped: 3, the trace's output took no more\n" +
             kUnprovedEnd,
         {{202, 2}},
         false,
         1},
    };
    for (const auto &c : cases) {
        // The longest case is over 5000 characters, so with small pieces a line has to be
        // recognised as too long while it is still arriving.
        for (size_t chunk : {size_t{1}, size_t{3}, c.trace.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            const UnprovenList got = ScanUnproven(c.trace, chunk);
            EXPECT_EQ(got.runs, c.runs);
            EXPECT_EQ(got.exact, c.exact);
            EXPECT_EQ(got.completion, c.completion);
        }
    }
}

// The library writes at most KIV_UNPROVED_RUNS_MAX lines, the last one
// reaching to the end of the write; one more line than that is not its list.
TEST(TraceScannerUnproven, NoMoreLinesThanTheLibraryWrites)
{
    std::string trace;
    std::vector<UnprovenRun> want;
    for (int i = 0; i < KIV_UNPROVED_RUNS_MAX; ++i) {
        // The last permitted line gets a large count, like one that reaches to the end of the
        // write, and must be accepted as it stands.
        const int64_t count = i + 1 == KIV_UNPROVED_RUNS_MAX ? 100000 : 2;
        // The runs start 10 apart and the earlier ones cover 2 units, so they do not touch, and
        // the list has to hold them one by one.
        trace += RunLine(std::to_string(i * 10), std::to_string(count));
        want.push_back({i * 10, count});
    }
    UnprovenList got = ScanUnproven(trace + kUnprovedEnd, 7);
    EXPECT_EQ(got.runs, want);
    EXPECT_TRUE(got.exact);
    // One line above the limit: the list stays at its maximum size and is marked as not exact, so
    // that a reader does not take the runs it holds for the full set.
    got = ScanUnproven(trace + RunLine("9999999", "2") + kUnprovedEnd, 7);
    EXPECT_FALSE(got.exact);
    EXPECT_EQ(got.runs.size(), size_t{KIV_UNPROVED_RUNS_MAX});
}

} // namespace
} // namespace kivctl
