// kivctl write: writes a file to a run of units, and with --verify reads the
// run back and compares SHA-256.
#include "Commands.h"
#include "Console.h"
#include "Failure.h"
#include "Imager.h"
#include "Operation.h"
#include "Session.h"
#include "StreamHash.h"
#include "UnitRecord.h"
#include "platform/File.h"
#include "platform/Sha256.h"

#include <limits>
#include <vector>

namespace kivctl
{
namespace
{

// The library keeps the host's buffer for the whole of a write, so a large
// file goes in pieces of this size: memory stays flat, and an error is
// located to within one piece.
constexpr int64_t kPieceBytes = 1 << 20;

// Opens the input into `file`, which stays open for the caller, and returns its length in units,
// at least 1. Throws Failure for bad options and for a file that cannot be read or does not fit
// the unit size.
int64_t CheckInput(const WriteOptions &o, plat::File &file)
{
    if (o.unitSize != 512 && o.unitSize != 1) {
        throw Failure(kExitUsage, "--unit-size must be 512 or 1");
    }
    if (o.lba < 0) {
        throw Failure(kExitUsage, "--lba must be 0 or more");
    }
    std::string error;
    if (!file.OpenRead(o.input, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + o.input + ": " + error);
    }
    const int64_t size = file.Size(&error);
    if (size < 0) {
        throw Failure(kExitLocalIo, "cannot read " + o.input + ": " + error);
    }
    // At a unit size of 512, 1000 bytes are refused and 1024 give 2 units.
    if (size == 0 || size % o.unitSize != 0) {
        throw Failure(kExitUsage, o.input + " holds " + std::to_string(size) +
                                      " bytes, not a whole number (1 or more) of " +
                                      std::to_string(o.unitSize) + "-byte units");
    }
    // Written as a subtraction because o.lba plus the unit count could overflow; o.lba is known to
    // be 0 or more here, so the right side cannot.
    if (size / o.unitSize > std::numeric_limits<int64_t>::max() - o.lba) {
        throw Failure(kExitUsage, "the file reaches beyond the largest address");
    }
    return size / o.unitSize;
}

std::string Range(int64_t first, int64_t count)
{
    // Both ends are inclusive: first 100 and count 8 give "LBAs 100 to 107". The count must be 1
    // or more.
    return "LBAs " + std::to_string(first) + " to " + std::to_string(first + count - 1);
}

// Turns an early end of a piece into a Failure that says how far the write got: the doneUnits
// before this piece count as written, the piece itself as cancelled. Returns for other ends, which
// RaiseUnitError then judges.
void RaiseEnd(const OpResult &r, const WriteOptions &o, int64_t doneUnits, int64_t pieceUnits)
{
    const std::string written =
        doneUnits > 0 ? Range(o.lba, doneUnits) + " are written" : "nothing before it was written";
    if (r.end == OpResult::End::Interrupted) {
        throw Failure(kExitInterrupted, "interrupted: " + written + "; the write of " +
                                            Range(o.lba + doneUnits, pieceUnits) +
                                            " was cancelled");
    }
    if (r.end == OpResult::End::Stalled) {
        throw Failure(kExitUnitError, "no data or status change for " +
                                          std::to_string(o.stallSeconds) +
                                          " s: cancelled the write of " +
                                          Range(o.lba + doneUnits, pieceUnits) + "; " + written);
    }
}

// The library hands back only the result of a write's last chunk; the trace
// shows the unit's answer to every chunk, so a chunk that failed in the
// middle is not taken for success.
void RaiseUnitError(const OpResult &r, const TraceCounts &before, const TraceCounts &after,
                    const WriteOptions &o, int64_t doneUnits, int64_t pieceUnits)
{
    int64_t code = r.result, lba = o.lba + doneUnits;
    // ackErrors only grows, so a rise over the piece means that some chunk was refused, even if
    // the last one ended with result 0.
    if (after.ackErrors > before.ackErrors) {
        code = after.firstAckError;
        lba = after.firstAckErrorLba;
        if (lba < o.lba + doneUnits) {
            lba = o.lba + doneUnits; // not traced where expected: locate to the piece
        }
    } else if (r.result == 0 || r.result == KIV_STATUS_IN_PROGRESS) {
        return;
    }
    throw Failure(kExitUnitError,
                  "unit reported error code " + std::to_string(code) + " at LBA " +
                      std::to_string(lba) + " writing " + Range(o.lba + doneUnits, pieceUnits) +
                      "; " + (doneUnits > 0 ? Range(o.lba, doneUnits) + " are written, " : "") +
                      "the units of this piece may be written in part");
}

// Reads the run back into a hash only.
std::string ReadBackHash(Session &session, const WriteOptions &o, int64_t units, double *seconds)
{
    const int64_t bytes = units * o.unitSize;
    RangeMap map(units);
    Progress progress(o.progress, "verify", bytes, 0);
    progress.SetBaseline(session.Tap().Counts());
    OperationRunner runner(session, o.stallSeconds);
    runner.SetProgress(&progress);
    StreamHash hash(bytes);
    Imager imager(runner, {o.lba, units, o.unitSize}, map);
    imager.SetHash(&hash);
    imager.SetProgress(&progress);
    const ReadOutcome out = imager.Run();
    progress.Finish(session.Tap().Counts());
    *seconds = progress.ElapsedSeconds();
    // Kept apart from a failed verify, with its own exit code, since an interrupt here says
    // nothing against the data written.
    if (out.end == ReadOutcome::End::Interrupted) {
        throw Failure(kExitInterrupted,
                      "interrupted while verifying; the write itself is complete");
    }
    // The digest stands for the run only when the hash is Complete, so a finished read with no bad
    // units is not enough by itself.
    if (out.end != ReadOutcome::End::Done || map.Count(kBad) > 0 || !hash.Complete()) {
        throw Failure(kExitUnitError, "verify failed: the run could not be read back whole (" +
                                          std::to_string(map.Count(kBad)) + " bad units)");
    }
    return hash.Hex();
}

} // namespace

WriteSummary WriteFromFile(Session &session, const UnitView &unit, const WriteOptions &o)
{
    plat::File file;
    const int64_t units = CheckInput(o, file);
    // 2048 units at 512 bytes each or 1048576 at 1 byte: a full piece is 1 MiB either way.
    const int64_t pieceUnits = kPieceBytes / o.unitSize;
    // Sized for the smaller of the file and one piece, and filled again on each pass once Run has
    // returned.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(units, pieceUnits) * o.unitSize));
    plat::Sha256 inputHash;
    Progress progress(o.progress, "write", units * o.unitSize, 0);
    progress.SetBaseline(session.Tap().Counts());
    OperationRunner runner(session, o.stallSeconds);
    runner.SetProgress(&progress);
    std::string error;
    for (int64_t done = 0; done < units;) {
        const int64_t n = std::min(pieceUnits, units - done);
        const size_t len = static_cast<size_t>(n * o.unitSize);
        // A short read counts as failure too; error may then be empty, and the message says that
        // the file shrank.
        if (file.ReadAt(done * o.unitSize, buf.data(), len, &error) != static_cast<int64_t>(len)) {
            throw Failure(kExitLocalIo, "cannot read " + o.input + ": " +
                                            (error.empty() ? "it became shorter" : error));
        }
        // Hashed from the buffer that is sent, so the digest describes the bytes handed to the
        // write even if the file changes meanwhile.
        inputHash.Update(buf.data(), len);
        // Taken before Run, so that RaiseUnitError can tell this piece's errors from earlier ones.
        const TraceCounts before = session.Tap().Counts();
        const OpResult r = runner.Run(
            {StrmPktAccess_Write, o.lba + done, n, static_cast<uint16_t>(o.unitSize), buf.data()},
            nullptr);
        // Early ends go first, so only a piece that was neither interrupted nor stalled is judged
        // by its result. Sync then lets the scanner catch up, as the counts could otherwise miss
        // the last answers.
        RaiseEnd(r, o, done, n);
        session.Tap().Sync();
        RaiseUnitError(r, before, session.Tap().Counts(), o, done, n);
        // Reached only when neither check threw, so `done` covers just the accepted pieces and the
        // messages can name them as written.
        done += n;
        progress.AddBytes(static_cast<int64_t>(len));
    }
    session.Tap().Sync();
    progress.Finish(session.Tap().Counts());
    const plat::Sha256::Digest digest = inputHash.Final();
    WriteSummary s{units * o.unitSize, progress.ElapsedSeconds(), 0,
                   ToHex(digest.data(), digest.size())};
    // Printed before the read-back, so the finished write is reported even if verifying throws.
    Out("wrote " + FormatBytes(s.bytes) + " (" + std::to_string(units) + " units) to " +
        UnitLine(unit) + " at LBA " + std::to_string(o.lba) + " in " + FormatSeconds(s.seconds) +
        ", " + FormatRate(s.bytes, s.seconds) + "\n");
    OutFlush();
    if (o.verify) {
        const std::string back = ReadBackHash(session, o, units, &s.verifySeconds);
        if (back != s.sha256) {
            throw Failure(kExitUnitError, "verify failed: the unit holds sha256 " + back +
                                              " where " + o.input + " has " + s.sha256);
        }
        Out("verified: read back in " + FormatSeconds(s.verifySeconds) + ", sha256 " + back +
            " matches " + o.input + "\n");
        OutFlush();
    }
    return s;
}

int RunWrite(const CommonOptions &common, const WriteOptions &o)
{
    {
        plat::File probe; // a bad file is reported before any unit is looked for
        // The unit count is not needed here; WriteFromFile opens and checks the file again with
        // its own object.
        CheckInput(o, probe);
    }
    Session session({common.traceFile, true});
    const UnitView unit = session.Select(o.unit, common.waitMs);
    WriteFromFile(session, unit, o);
    return kExitOk;
}

} // namespace kivctl
