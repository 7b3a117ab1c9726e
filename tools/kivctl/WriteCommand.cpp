// SPDX-License-Identifier: Apache-2.0
// kivctl write: writes a file to a run of units, keeping FILE.wmap of what
// the unit acknowledged so that an interrupted write can be resumed, and
// with --verify reads the run back and compares SHA-256. Units whose
// acknowledgements could not prove them stored are read back and written
// again until they read back equal, or are left marked as not written.
#include "CommandTable.h"
#include "Commands.h"
#include "Console.h"
#include "DurableFile.h"
#include "Failure.h"
#include "Imager.h"
#include "MapFile.h"
#include "MapKeeper.h"
#include "Operation.h"
#include "ReadBack.h"
#include "Session.h"
#include "StreamHash.h"
#include "Summary.h"
#include "UnitMatch.h"
#include "UnitRecord.h"
#include "platform/Disk.h"
#include "platform/File.h"

#include <cstring>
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
// Sent, but cancelled before the unit acknowledged it: only in messages.
constexpr char kCancelled = '*';

int64_t CheckInput(const WriteOptions &o, os::File &file)
{
    if (o.unitSize != 512 && o.unitSize != 1) {
        throw Failure(kExitUsage, "--unit-size must be 512 or 1");
    }
    if (o.lba < 0) {
        throw Failure(kExitUsage, "--lba must be 0 or more");
    }
    int64_t allocated = 0;
    if (os::KindOf(o.input, &allocated) == os::PathKind::Directory) {
        throw Failure(kExitUsage, "-i " + o.input + " is a directory; name the file to write");
    }
    std::string error;
    if (!file.OpenRead(o.input, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + o.input + ": " + error);
    }
    const int64_t size = file.Size(&error);
    if (size < 0) {
        throw Failure(kExitLocalIo, "cannot read " + o.input + ": " + error);
    }
    if (size == 0 || size % o.unitSize != 0) {
        throw Failure(kExitUsage, o.input + " holds " + std::to_string(size) +
                                      " bytes, not a whole number (1 or more) of " +
                                      std::to_string(o.unitSize) + "-byte units");
    }
    if (size / o.unitSize > std::numeric_limits<int64_t>::max() - o.lba) {
        throw Failure(kExitUsage, "the file reaches beyond the largest address");
    }
    return size / o.unitSize;
}

std::string MapPathOf(const WriteOptions &o)
{
    return o.input + ".wmap";
}

struct WritePlan {
    MapHeader old;
    RangeMap units;
    std::string inputSha256; // of the input the map was made for; empty: not named
};

// The map names the input it was made for by its digest, so that a resume
// never sends the rest of another file of the same size.
const char *const kInputTag = "# kivctl input: sha256=";

std::string InputLine(const std::string &sha256)
{
    return std::string(kInputTag) + sha256 + "\n";
}

std::string InputDigestIn(const std::string &mapText)
{
    const size_t at = mapText.find(std::string("\n") + kInputTag);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + 1 + std::strlen(kInputTag);
    const std::string hex = mapText.substr(from, 64);
    const bool whole =
        hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos &&
        (from + 64 == mapText.size() || mapText[from + 64] == '\n' || mapText[from + 64] == '\r');
    return whole ? hex : "?"; // a damaged line matches no digest
}

// Checked before any unit is looked for.
WritePlan PlanWriteMap(const WriteOptions &o, int64_t units)
{
    const std::string path = MapPathOf(o);
    int64_t allocated = 0;
    const bool exists = os::KindOf(path, &allocated) != os::PathKind::Missing;
    WritePlan plan;
    if (!o.resume) {
        if (exists) {
            throw Failure(kExitUsage, path + " exists: an earlier write of " + o.input +
                                          " did not finish; add --resume to send only what the "
                                          "unit has not acknowledged, or remove " +
                                          path + " to write it all again");
        }
        plan.units = RangeMap(units);
        return plan;
    }
    if (!exists) {
        throw Failure(kExitUsage, "--resume needs the map " + path + " of an earlier write");
    }
    std::string text, error;
    if (!ReadSmallFile(path, &text, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + path + ": " + error);
    }
    if (!ParseMapFile(text, &plan.old, &plan.units, &error)) {
        throw Failure(kExitLocalIo, path + " cannot be resumed: " + error);
    }
    plan.inputSha256 = InputDigestIn(text);
    const std::string length = "the length of " + o.input + " in units";
    const std::string geometry =
        CompareGeometry(plan.old, o.lba, units, o.unitSize, length.c_str());
    if (!geometry.empty()) {
        throw Failure(kExitUsage, path + " is for another write: " + geometry +
                                      "; resume with the map's values, or remove " + path +
                                      " to write it all again");
    }
    return plan;
}

MapHeader PrepareHeader(const WriteOptions &o, const UnitView &unit, const WritePlan &plan,
                        const std::string &commandLine, int64_t units)
{
    MapHeader fresh = NewMapHeader(commandLine, UnitLine(unit), unit, o.lba, units, o.unitSize);
    if (!o.resume) {
        return fresh;
    }
    CheckResumeUnit(plan.old, unit, o.force, MapPathOf(o), "nothing was written");
    fresh.startTime = plan.old.startTime;
    return fresh;
}

// The input's digest, checked against the one the map was made for.
std::string CheckInputDigest(const WriteOptions &o, os::File &file, int64_t units,
                             const WritePlan &plan)
{
    std::string error;
    const std::string sha256 = HashFile(file, units * o.unitSize, &error);
    if (sha256.empty()) {
        throw Failure(kExitLocalIo, "cannot read " + o.input + ": " + error);
    }
    if (!o.resume) {
        return sha256;
    }
    if (plan.inputSha256.empty()) {
        Note(MapPathOf(o) + " names no digest of its input (an older kivctl made it): " + o.input +
             " is taken to be the file it was made for");
    } else if (plan.inputSha256 != sha256) {
        throw Failure(kExitUsage, MapPathOf(o) + " was made for another file: " + o.input +
                                      " has sha256 " + sha256 + " where the map's input had " +
                                      plan.inputSha256 +
                                      "; nothing was sent. Resume with that file, or remove " +
                                      MapPathOf(o) + " to write this one whole");
    }
    return sha256;
}

int64_t ChunkUnits(int unitSize)
{
    return unitSize == 512 ? 2 : 1000; // the library's chunk of one datagram
}

class Writer
{
  public:
    Writer(Session &session, const UnitView &unit, const WriteOptions &o, os::File &file,
           RangeMap &map, MapKeeper &keeper)
        : m_session(session), m_unit(unit), m_o(o), m_file(file), m_map(map), m_keeper(keeper),
          m_progress(o.progress, "write", map.Size() * o.unitSize,
                     map.Count(kFinished) * o.unitSize),
          m_runner(session, o.stallSeconds), m_readBack(m_runner, o.unitSize),
          m_inputHash(map.Count(kNotTried) == map.Size() ? map.Size() * o.unitSize : -1)
    {
        m_progress.SetUnit(unit.address);
        m_progress.SetBaseline(session.Tap().Counts());
        m_progress.SetBadUnits(map.Count(kBad));
        m_runner.SetProgress(&m_progress);
    }

    // Sends every unit the map lists as not acknowledged. Throws Failure
    // for every end but success, after saving the map.
    void Run();
    double Seconds() const { return m_progress.ElapsedSeconds(); }
    int64_t BytesSent() const { return m_progress.BytesThisRun(); }
    std::string InputSha256();

  private:
    void SendPiece(int64_t first, int64_t count, std::vector<uint8_t> &buf);
    RangeMap DoubtOf(int64_t first, int64_t count, const TraceCounts &before,
                     const TraceCounts &after);
    void ProvePiece(int64_t first, int64_t count, const std::vector<uint8_t> &buf,
                    const TraceCounts &before, const TraceCounts &after);
    [[noreturn]] void RaiseUnproven();
    void ShowReadBack();
    bool MarkRefusedChunks(int64_t first, int64_t count, const TraceCounts &before,
                           const TraceCounts &after);
    [[noreturn]] void RaiseRefused();
    void MarkUnitError(int64_t first, int64_t count, const TraceCounts &before,
                       const TraceCounts &after);
    [[noreturn]] void RaiseEnd(const OpResult &r, int64_t first, int64_t count,
                               const TraceCounts &after);
    void PrintSummary(const std::string &phase, const char *notTriedName = "not tried");

    Session &m_session;
    const UnitView &m_unit;
    const WriteOptions &m_o;
    os::File &m_file;
    RangeMap &m_map;
    MapKeeper &m_keeper;
    Progress m_progress;
    OperationRunner m_runner;
    ReadBack m_readBack;
    StreamHash m_inputHash;
    int64_t m_firstSentLba = -1;
    int64_t m_refusedUnits = 0; // in this run
    int64_t m_firstRefusedCode = 0;
    int64_t m_firstRefusedLba = -1;
};

void Writer::Run()
{
    // Blocks a read of this process left behind are not this write's.
    RemoveAllBlocks();
    const int64_t pieceUnits = kPieceBytes / m_o.unitSize;
    std::vector<uint8_t> buf(
        static_cast<size_t>(std::min(m_map.Size(), pieceUnits) * m_o.unitSize));
    for (const RangeMap::Run &run : m_map.Runs()) {
        if (run.status != kNotTried) {
            continue;
        }
        for (int64_t done = 0; done < run.length;) {
            const int64_t n = std::min(pieceUnits, run.length - done);
            SendPiece(run.start + done, n, buf);
            done += n;
        }
    }
    m_session.Tap().Sync();
    if (m_refusedUnits > 0) {
        RaiseRefused();
    }
    // Everything was sent; what is still not written did not read back equal.
    if (m_map.Count(kNotTried) > 0) {
        RaiseUnproven();
    }
    m_progress.Finish(m_session.Tap().Counts(), "finished");
    PrintSummary("complete");
}

void Writer::SendPiece(int64_t first, int64_t count, std::vector<uint8_t> &buf)
{
    const size_t len = static_cast<size_t>(count * m_o.unitSize);
    std::string error;
    if (m_file.ReadAt(first * m_o.unitSize, buf.data(), len, &error) != static_cast<int64_t>(len)) {
        throw Failure(kExitLocalIo, "cannot read " + m_o.input + ": " +
                                        (error.empty() ? "it became shorter" : error));
    }
    m_inputHash.Feed(first * m_o.unitSize, buf.data(), static_cast<int64_t>(len));
    if (m_firstSentLba < 0) {
        m_firstSentLba = m_o.lba + first;
    }
    m_session.Tap().Sync();
    const TraceCounts before = m_session.Tap().Counts();
    const OpResult r = m_runner.Run({StrmPktAccess_Write, m_o.lba + first, count,
                                     static_cast<uint16_t>(m_o.unitSize), buf.data()},
                                    nullptr);
    m_session.Tap().Sync();
    const TraceCounts after = m_session.Tap().Counts();
    if (r.end != OpResult::End::Completed) {
        RaiseEnd(r, first, count, after);
    }
    const bool chunkFailed = after.ackErrors > before.ackErrors;
    if (!chunkFailed && r.result == KIV_RESULT_UNPROVED) {
        ProvePiece(first, count, buf, before, after);
        return;
    }
    if (chunkFailed && MarkRefusedChunks(first, count, before, after)) {
        return;
    }
    if (chunkFailed || (r.result != 0 && r.result != KIV_STATUS_IN_PROGRESS)) {
        MarkUnitError(first, count, before, after);
    }
    m_map.Set(first, count, kFinished);
    m_progress.AddBytes(static_cast<int64_t>(len));
    m_keeper.Save(false);
}

// The units of the piece that the write named as not proven, kNotTried in a
// map of the piece. When the trace's list cannot be tied to this write
// whole (lines lost or damaged, a run outside the piece), the whole piece
// is in doubt: reading back more than needed costs time, less would cost data.
RangeMap Writer::DoubtOf(int64_t first, int64_t count, const TraceCounts &before,
                         const TraceCounts &after)
{
    const int64_t pieceLba = m_o.lba + first;
    const UnprovenList list = m_session.Tap().LastUnproven();
    RangeMap doubt(count, kFinished);
    bool usable = list.exact && !list.runs.empty() && after.completions == before.completions + 1 &&
                  list.completion == after.completions;
    for (const UnprovenRun &run : list.runs) {
        usable = usable && run.lba >= pieceLba && run.count <= pieceLba + count - run.lba;
    }
    if (!usable) {
        doubt.Set(0, count, kNotTried);
        return doubt;
    }
    for (const UnprovenRun &run : list.runs) {
        doubt.Set(run.lba - pieceLba, run.count, kNotTried);
    }
    return doubt;
}

void Writer::ProvePiece(int64_t first, int64_t count, const std::vector<uint8_t> &buf,
                        const TraceCounts &before, const TraceCounts &after)
{
    RangeMap doubt = DoubtOf(first, count, before, after);
    m_progress.SetPhase("reading back");
    const ReadBack::End end = m_readBack.Prove(m_o.lba + first, buf.data(), doubt);
    m_progress.SetPhase("writing");
    m_map.Set(first, count, kFinished);
    for (const RangeMap::Run &run : doubt.Runs()) {
        if (run.status == kNotTried) {
            m_map.Set(first + run.start, run.length, kNotTried);
        }
    }
    ShowReadBack();
    m_progress.AddBytes(doubt.Count(kFinished) * m_o.unitSize);
    m_keeper.Save(end == ReadBack::End::Interrupted || doubt.Count(kNotTried) > 0);
    if (end == ReadBack::End::Interrupted) {
        m_progress.Finish(m_session.Tap().Counts(), "interrupted");
        PrintSummary("interrupted");
        throw Failure(kExitInterrupted,
                      "interrupted while reading back what the unit's acknowledgements did not "
                      "prove written; " +
                          m_keeper.Path() +
                          " is saved: continue with the same command and --resume");
    }
}

void Writer::ShowReadBack()
{
    m_progress.SetReadBack(m_readBack.UnitsReadBack(), m_readBack.UnitsRewritten(),
                           m_map.Count(kNotTried));
}

void Writer::RaiseUnproven()
{
    ShowReadBack();
    m_keeper.Save(true);
    m_progress.Finish(m_session.Tap().Counts(), "failed");
    PrintSummary("", "not read back equal");
    throw Failure(kExitUnitError,
                  RunsText(m_map, kNotTried, m_o.lba) + " did not read back equal to " + m_o.input +
                      ", also after writing them again " +
                      std::to_string(ReadBack::kRewriteRounds) +
                      " times (the unit's acknowledgements could not prove them written); they "
                      "stay marked not written in " +
                      m_keeper.Path() + ": --resume writes them again");
}

// Like ddrescue, a write goes on past what the unit refused: the library
// sends the chunks after a refused one all the same, and the trace names
// each refused chunk by its address, so the piece's other units are written
// and only the refused chunks are marked bad. False when the trace's list
// cannot be tied to this piece whole; the piece is then located as before.
bool Writer::MarkRefusedChunks(int64_t first, int64_t count, const TraceCounts &before,
                               const TraceCounts &after)
{
    const int64_t pieceLba = m_o.lba + first;
    const RefusedChunks refused = m_session.Tap().Refused();
    const int64_t n = after.ackErrors - before.ackErrors;
    if (!refused.exact || static_cast<int64_t>(refused.lbas.size()) != n ||
        after.completions != before.completions + 1) {
        return false;
    }
    for (const int64_t lba : refused.lbas) {
        if (lba < pieceLba || lba >= pieceLba + count) {
            return false;
        }
    }
    m_map.Set(first, count, kFinished);
    for (const int64_t lba : refused.lbas) {
        const int64_t rel = lba - m_o.lba;
        m_map.Set(rel, std::min(ChunkUnits(m_o.unitSize), first + count - rel), kBad);
    }
    const int64_t bad = m_map.CountIn(first, count, kBad);
    if (m_refusedUnits == 0) {
        m_firstRefusedCode = after.lastResult; // a write ends with its first refusal's code
        m_firstRefusedLba = refused.lbas.front();
    }
    m_refusedUnits += bad;
    m_progress.AddBytes((count - bad) * m_o.unitSize);
    m_progress.SetBadUnits(m_map.Count(kBad));
    m_keeper.Save(false);
    return true;
}

void Writer::RaiseRefused()
{
    m_keeper.Save(true);
    m_progress.Finish(m_session.Tap().Counts(), "failed");
    PrintSummary("");
    throw Failure(kExitUnitError,
                  "the unit reported its error code " + std::to_string(m_firstRefusedCode) +
                      " at LBA " + std::to_string(m_firstRefusedLba) + " writing LBAs " +
                      std::to_string(m_o.lba) + " to " +
                      std::to_string(m_o.lba + m_map.Size() - 1) + "; " +
                      RunsText(m_map, kBad, m_o.lba) + " are marked bad in " + m_keeper.Path() +
                      "; everything else was sent (" + std::to_string(m_refusedUnits) +
                      " units refused in all), and --resume sends only what was never sent");
}

// The library hands back only the result of a write's last chunk; the trace
// shows the unit's answer to every chunk, so a chunk that failed in the
// middle is not taken for success.
void Writer::MarkUnitError(int64_t first, int64_t count, const TraceCounts &before,
                           const TraceCounts &after)
{
    const int64_t pieceLba = m_o.lba + first;
    int64_t code = 0, lba = -1;
    // The trace names the first refused chunk of the session; that is this
    // piece's only when no chunk failed before it.
    if (after.ackErrors > before.ackErrors && before.ackErrors == 0 &&
        after.firstAckErrorLba >= pieceLba && after.firstAckErrorLba < pieceLba + count) {
        code = after.firstAckError;
        lba = after.firstAckErrorLba;
    } else {
        code = after.ackErrors > before.ackErrors ? after.firstAckError : after.lastResult;
    }
    if (lba >= 0) {
        const int64_t rel = lba - m_o.lba;
        const int64_t chunkEnd = std::min(rel + ChunkUnits(m_o.unitSize), first + count);
        m_map.Set(first, rel - first, kFinished);
        m_map.Set(rel, chunkEnd - rel, kBad);
        // With one refusal in the piece the rest was acknowledged; with more,
        // which ones is not known, and a resume sends them again.
        const bool oneRefusal = after.ackErrors - before.ackErrors == 1;
        m_map.Set(chunkEnd, first + count - chunkEnd, oneRefusal ? kFinished : kNotTried);
    } else {
        m_map.Set(first, count, kBad); // not located: the whole piece is in doubt
        lba = pieceLba;
    }
    m_keeper.Save(true);
    m_progress.AddBytes(m_map.CountIn(first, count, kFinished) * m_o.unitSize);
    m_progress.SetBadUnits(m_map.Count(kBad));
    m_progress.Finish(m_session.Tap().Counts(), "failed");
    PrintSummary("");
    throw Failure(kExitUnitError,
                  "the unit reported its error code " + std::to_string(code) + " at LBA " +
                      std::to_string(lba) + " writing LBAs " + std::to_string(pieceLba) + " to " +
                      std::to_string(pieceLba + count - 1) + "; " + RunsText(m_map, kBad, m_o.lba) +
                      " are marked bad in " + m_keeper.Path() +
                      "; --resume sends what is not yet acknowledged");
}

void Writer::RaiseEnd(const OpResult &r, int64_t first, int64_t count, const TraceCounts &after)
{
    // The library sends a chunk only once the one before it is acknowledged,
    // so everything before the chunk sent last is written, and that chunk
    // was in flight when the write was cancelled.
    const int64_t pieceLba = m_o.lba + first;
    RangeMap state = m_map;
    if (after.lastSentLba >= pieceLba && after.lastSentLba < pieceLba + count) {
        const int64_t rel = after.lastSentLba - m_o.lba;
        m_map.Set(first, rel - first, kFinished);
        state.Set(first, rel - first, kFinished);
        m_progress.AddBytes((rel - first) * m_o.unitSize);
        state.Set(rel, std::min(ChunkUnits(m_o.unitSize), first + count - rel), kCancelled);
    } else {
        state.Set(first, std::min(ChunkUnits(m_o.unitSize), count), kCancelled);
    }
    m_keeper.Save(true);
    const bool interrupted = r.end == OpResult::End::Interrupted;
    m_progress.Finish(m_session.Tap().Counts(), interrupted ? "interrupted" : "stalled");
    PrintSummary(interrupted ? "interrupted" : "");
    std::string msg = interrupted ? "interrupted: "
                                  : "no acknowledgement or status change for " +
                                        std::to_string(m_o.stallSeconds) +
                                        " s, so the write was cancelled: ";
    const std::string written = RunsText(state, kFinished, m_o.lba);
    const std::string cancelled = RunsText(state, kCancelled, m_o.lba);
    const std::string unsent = RunsText(state, kNotTried, m_o.lba);
    msg += written.empty() ? "nothing is written yet" : written + " are written";
    msg += "; " + cancelled + " were sent and cancelled before the unit acknowledged them";
    if (!unsent.empty()) {
        msg += "; " + unsent + " were never sent";
    }
    msg += "; " + m_keeper.Path() + " is saved: continue with the same command and --resume";
    throw Failure(interrupted ? kExitInterrupted : kExitUnitError, msg);
}

void Writer::PrintSummary(const std::string &word, const char *notTriedName)
{
    const ProgressFigures f = m_progress.Figures(m_session.Tap().Counts());
    Out("wrote " + FormatBytes(f.bytesThisRun) + " (" +
        std::to_string(f.bytesThisRun / m_o.unitSize) + " units) to " + UnitLine(m_unit) +
        " from LBA " + std::to_string(m_firstSentLba < 0 ? m_o.lba : m_firstSentLba) + " in " +
        FormatSeconds(f.elapsed) + ", " + FormatRate(f.bytesThisRun, f.elapsed) + "\n");
    Out(LossesLine(f, "refused units") + "\n");
    if (m_readBack.UnitsReadBack() > 0) {
        Out(ReadBackLine(f) + "\n");
    }
    if (word != "complete") {
        const EndWord w = word == "interrupted" ? EndWord::Interrupted : EndWord::Incomplete;
        Out(EndLine(w, m_map, m_keeper.Path(), "refused units", notTriedName) + "\n");
    }
    OutFlush();
}

std::string Writer::InputSha256()
{
    if (m_inputHash.Complete()) {
        return m_inputHash.Hex();
    }
    std::string error;
    std::string hex = HashFile(m_file, m_map.Size() * m_o.unitSize, &error);
    if (hex.empty()) {
        throw Failure(kExitLocalIo, "cannot read " + m_o.input + " for its SHA-256: " + error);
    }
    return hex;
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
    progress.Finish(session.Tap().Counts(),
                    out.end == ReadOutcome::End::Done ? "finished" : "interrupted");
    *seconds = progress.ElapsedSeconds();
    if (out.end == ReadOutcome::End::Interrupted) {
        throw Failure(kExitInterrupted,
                      "interrupted while verifying; the write itself is complete");
    }
    if (out.end != ReadOutcome::End::Done || map.Count(kBad) > 0 || !hash.Complete()) {
        throw Failure(kExitUnitError, "verify failed: the run could not be read back whole (" +
                                          std::to_string(map.Count(kBad)) + " bad units)");
    }
    return hash.Hex();
}

} // namespace

WriteSummary WriteFromFile(Session &session, const UnitView &unit, const WriteOptions &o,
                           const std::string &commandLine)
{
    os::File file;
    const int64_t units = CheckInput(o, file);
    WritePlan plan = PlanWriteMap(o, units);
    MapHeader header = PrepareHeader(o, unit, plan, commandLine, units);
    header.comments = InputLine(CheckInputDigest(o, file, units, plan));
    RangeMap map = plan.units;
    MapKeeper keeper(MapPathOf(o), header, map, nullptr);
    try {
        keeper.Save(true);
    } catch (const Failure &f) {
        throw Failure(kExitLocalIo, std::string(f.what()) +
                                        "; a write keeps its map there so that it can be "
                                        "resumed; nothing was sent");
    }
    const std::string todo = RunsText(map, kNotTried, o.lba);
    Note("writing " + FormatBytes(map.Count(kNotTried) * o.unitSize) + " of " + o.input + " to " +
         UnitLine(unit) + ", " + (todo.empty() ? "nothing left to send" : todo));
    Writer writer(session, unit, o, file, map, keeper);
    writer.Run();
    if (map.Count(kBad) > 0) {
        Out(EndLine(EndWord::Incomplete, map, keeper.Path(), "refused units") + "\n");
        OutFlush();
        throw Failure(kExitUnitError, RunsText(map, kBad, o.lba) +
                                          " were refused by the unit before and were not sent "
                                          "again; they stay marked bad in " +
                                          keeper.Path());
    }
    os::RemoveFile(keeper.Path()); // a finished write needs no map
    WriteSummary s{writer.BytesSent(), writer.Seconds(), 0, writer.InputSha256()};
    if (o.verify) {
        const std::string back = ReadBackHash(session, o, units, &s.verifySeconds);
        if (back != s.sha256) {
            throw Failure(kExitUnitError, "verify failed: the unit holds sha256 " + back +
                                              " where " + o.input + " has " + s.sha256);
        }
        Out("verified: read back in " + FormatSeconds(s.verifySeconds) + ", sha256 " + back +
            " matches " + o.input + "\n");
    }
    Out("complete\n");
    OutFlush();
    return s;
}

namespace
{

// Said once, before anything is done.
WriteOptions ResumeOrAfresh(const WriteOptions &given)
{
    WriteOptions o = given;
    o.resume = ResumeOption(o.resume, MapPathOf(o));
    return o;
}

int RunWrite(const CommonOptions &common, const WriteOptions &given)
{
    const WriteOptions o = ResumeOrAfresh(given);
    {
        os::File probe; // a bad file or map is reported before any unit is looked for
        PlanWriteMap(o, CheckInput(o, probe));
    }
    // Only a read back can lose datagrams to a small receive buffer.
    Session session({common.traceFile, o.verify, common.recoveryMs});
    const UnitView unit = session.SelectForWrite(o.unit, common.waitMs);
    WriteFromFile(session, unit, o, common.commandLine);
    return kExitOk;
}

// What CLI11 takes as text until the command runs.
struct WriteWords {
    WriteOptions options;
    std::string lba, progress = "auto";
};

} // namespace

CommandRun DeclareWrite(CLI::App &cmd)
{
    auto w = std::make_shared<WriteWords>();
    WriteOptions &o = w->options;
    cmd.add_option("UNIT", o.unit,
                   "the unit's address (see kivctl list); an index only when one unit answers")
        ->required();
    cmd.add_option("--lba", w->lba, "first LBA to write")->required();
    cmd.add_option("-i,--input", o.input, "file to write, a whole number of units")->required();
    cmd.add_option("--unit-size", o.unitSize, "bytes per unit: 512 (default) or 1")
        ->check(CLI::IsMember({512, 1}));
    cmd.add_flag("--verify", o.verify, "read the run back and compare SHA-256");
    cmd.add_flag("--resume", o.resume, "send only what FILE.wmap does not list as acknowledged");
    cmd.add_flag("--force", o.force,
                 "with --resume, take a map whose unit moved to another address");
    AddProgressOption(cmd, &w->progress);
    AddStallOption(cmd, &o.stallSeconds);
    return [w](const CommonOptions &common) {
        WriteOptions given = w->options;
        given.lba = NumberOption(w->lba, "--lba");
        given.progress = ProgressOption(w->progress);
        return RunWrite(common, given);
    };
}

} // namespace kivctl
