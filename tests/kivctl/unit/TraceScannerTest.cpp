// The trace reader: what it picks out of the library's trace must not
// depend on where the pipe cut the stream.
#include "TraceScanner.h"

#include <gtest/gtest.h>

namespace kivctl
{
namespace
{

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

// Compares field by field so that a failure names the counter and the chunk size that upset it.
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
}

class TraceScannerTest : public ::testing::TestWithParam<ScanCase>
{
};

// Each chunk size gets a fresh scanner, because counts and half-read lines carry over from one
// Feed to the next. Size 1 cuts at every possible place, and the trace's full size gives the uncut
// result. The expected findings are the same for each.
TEST_P(TraceScannerTest, SameFindingsHoweverThePipeCutsTheTrace)
{
    const ScanCase &c = GetParam();
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.trace.size()}) {
        TraceScanner scanner;
        std::string kept;
        for (size_t pos = 0; pos < c.trace.size(); pos += chunk) {
            const std::string piece = c.trace.substr(pos, chunk);
            // Feed appends to kept, which therefore grows to the whole trace over the loop. These
            // traces hold no sync markers, so nothing may be missing from it.
            scanner.Feed(piece.data(), piece.size(), &kept);
        }
        ExpectCounts(scanner.Counts(), c.want, chunk);
        EXPECT_EQ(scanner.UnitAddresses(), c.units) << "chunk " << chunk;
        EXPECT_EQ(scanner.LastFailureLine(), c.failure) << "chunk " << chunk;
        EXPECT_EQ(kept, c.trace) << "chunk " << chunk;
    }
}

// Sets the four counters that come from requests and data. The acknowledgement and completion
// fields keep their TraceCounts defaults, and the cases that need others set them afterwards.
TraceCounts Counts(int64_t gaps, int64_t sends, int64_t repeats, int64_t status)
{
    TraceCounts c;
    c.gaps = gaps;
    c.sends = sends;
    c.repeats = repeats;
    c.statusRequests = status;
    return c;
}

// The address is printed as one decimal number with the first octet in the lowest byte: 33554559
// is 0x0200007F, which reads as 127.0.0.2. The first unit's line comes again at the end of the
// trace and must not add a second entry or change the order.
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
    // The response line is counted as an acknowledgement and the "Operation is completed" line as
    // a completion; the two are separate findings.
    c.want.acks = 1;
    c.want.completions = 1;
    c.want.lastResult = 0;
    return c;
}

// "ss" and "s.s" give four resends, with the dot not counted. The letters in "Sent Status request"
// add none, though that line counts as one status request. A completion with an error still counts
// as a completion, and its code, 4, becomes the last result.
ScanCase Resends()
{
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

// A response line carries no LBA, so an error is placed at the latest "S=" before it: error 7
// belongs to 12. The later error 9 raises the count to two but must not replace the first. The
// operation still ends with error 0, so the refused chunks show only in the acknowledgement
// counters.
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
    c.want.firstAckError = 7;
    c.want.firstAckErrorLba = 12;
    c.want.completions = 1;
    c.want.lastResult = 0;
    return c;
}

// The reason stands on the line before the general "failed to open" message. It is kept without
// the "Opening... " in front of it, and the general line must not take its place.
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
                                           OpenFailure()),
                         [](const auto &info) { return std::string(info.param.name); });

// Feeding single characters splits each marker across many calls, so the scanner has to hold back
// a possible marker until it knows what it is. The "s" right after the first marker must still
// count as a resend, as if the marker had not been there.
TEST(TraceScannerSync, MarkersAreSeenAndLeftOutOfTheTrace)
{
    TraceScanner scanner;
    const std::string text =
        "\nS=1; " + TraceScanner::SyncMarker(3) + "s\n" + TraceScanner::SyncMarker(4);
    std::string kept;
    for (char ch : text) {
        scanner.Feed(&ch, 1, &kept);
    }
    EXPECT_EQ(kept, "\nS=1; s\n");
    // The number carried by the latest marker, not how many were seen, which would be 2.
    EXPECT_EQ(scanner.SyncSeen(), 4u);
    EXPECT_EQ(scanner.Counts().repeats, 1);
}

} // namespace
} // namespace kivctl
