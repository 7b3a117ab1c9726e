// kivctl read: images a run of units into a file, with its map and SHA-256.
#include "Commands.h"
#include "Console.h"
#include "DurableFile.h"
#include "Failure.h"
#include "Imager.h"
#include "MapFile.h"
#include "MapKeeper.h"
#include "Session.h"
#include "StreamHash.h"
#include "platform/File.h"

#include <limits>

namespace kivctl
{
namespace
{

// The order of the checks matters: a valid unit size makes the division below possible, and a
// non-negative lba keeps max - lba from overflowing. Passing means that both lba + count and count
// * unitSize fit in 64 bits, which ImageToFile relies on when it multiplies without a check of its
// own.
void CheckGeometry(const ReadOptions &o)
{
    if (o.unitSize != 512 && o.unitSize != 1) {
        throw Failure(kExitUsage, "--unit-size must be 512 or 1");
    }
    if (o.lba < 0 || o.count <= 0) {
        throw Failure(kExitUsage, "--lba must be 0 or more and --count 1 or more");
    }
    const int64_t max = std::numeric_limits<int64_t>::max();
    if (o.count > max - o.lba || o.count > max / o.unitSize) {
        throw Failure(kExitUsage, "--lba and --count reach beyond the largest address");
    }
}

// The header of a new map, or the checked header of the map being resumed.
MapHeader PrepareMap(const ReadOptions &o, const UnitView &unit, const std::string &mapPath,
                     const std::string &commandLine, RangeMap *units)
{
    MapHeader fresh{commandLine, LocalTimeText(), UnitLine(unit), unit.recordSha256,
                    o.lba,       o.count,         o.unitSize};
    // A new run starts with all units not tried. A resumed one takes both the header and the
    // statuses from the map file.
    if (!o.resume) {
        *units = RangeMap(o.count);
        return fresh;
    }
    std::string text, error;
    MapHeader old;
    if (!ReadSmallFile(mapPath, &text, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + mapPath + ": " + error);
    }
    if (!ParseMapFile(text, &old, units, &error)) {
        throw Failure(kExitLocalIo, mapPath + " cannot be resumed: " + error);
    }
    // The unit is recognised by the hash of its record, not by index or address, which can differ
    // between runs. Mixing two units in one image would spoil it.
    if (old.recordSha256 != unit.recordSha256) {
        throw Failure(kExitUsage, mapPath + " belongs to another unit (" + old.unitLine +
                                      "), not to " + UnitLine(unit) + "; nothing was read");
    }
    // Map positions count from the run's first unit, so with another start, count or unit size
    // they would point at the wrong places in the image.
    if (old.lba != o.lba || old.count != o.count || old.unitSize != o.unitSize) {
        throw Failure(kExitUsage, mapPath + " is for --lba " + std::to_string(old.lba) +
                                      " --count " + std::to_string(old.count) + " --unit-size " +
                                      std::to_string(old.unitSize) +
                                      "; resume with the same values");
    }
    old.commandLine = commandLine; // the header names the run that wrote it last
    return old;
}

// Accepts both kinds of slash. A path without one is returned whole.
std::string BaseName(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses the hash built up during the read when it is complete, and otherwise reads the image back
// from disk, which takes extra time on a large file. An empty result from HashFile counts as a
// failure.
std::string FinalHash(StreamHash &hash, plat::File &file, int64_t bytes)
{
    if (hash.Complete()) {
        return hash.Hex();
    }
    std::string error;
    std::string hex = HashFile(file, bytes, &error);
    if (hex.empty()) {
        throw Failure(kExitLocalIo, "cannot read the image back for its SHA-256: " + error);
    }
    return hex;
}

// The units not tried are what remains after the other two counts: of 1000 units with 990 finished
// and 4 bad, 6 are left.
void PrintMapLine(const std::string &mapPath, const RangeMap &units)
{
    Out("map " + mapPath + ": " + std::to_string(units.Count(kFinished)) + " units finished, " +
        std::to_string(units.Count(kBad)) + " bad, " +
        std::to_string(units.Size() - units.Count(kFinished) - units.Count(kBad)) + " not tried\n");
}

// Turns an outcome other than full success into the user's message.
void RaiseOutcome(const ReadOutcome &out, const std::string &mapPath, const RangeMap &units,
                  int stallSeconds)
{
    const std::string resume = mapPath + " is saved; continue with the same command and --resume";
    switch (out.end) {
    case ReadOutcome::End::Interrupted:
        throw Failure(kExitInterrupted, "interrupted at LBA " + std::to_string(out.stoppedAtLba) +
                                            ": the read was cancelled; " + resume);
    case ReadOutcome::End::Stalled:
        throw Failure(kExitUnitError, "no data or status change for " +
                                          std::to_string(stallSeconds) +
                                          " s: cancelled the read at LBA " +
                                          std::to_string(out.stoppedAtLba) + "; " + resume);
    case ReadOutcome::End::TooManyBad:
        throw Failure(kExitUnitError, "gave up at LBA " + std::to_string(out.stoppedAtLba) +
                                          " after " + std::to_string(Imager::kMaxNarrowedBad) +
                                          " failing units; " + resume);
    // Done only says that the run reached its end. Bad units are still checked for below.
    case ReadOutcome::End::Done:
        break;
    }
    // Counts over the whole map, so on a resume units still marked bad from an earlier run also
    // make the command fail.
    if (units.Count(kBad) == 0) {
        return;
    }
    std::string msg = "unit reported ";
    // A negative code means there is none to report, so the message falls back to plain "bad
    // units". A unit status of zero is likewise left out.
    msg +=
        out.firstErrorCode >= 0 ? "error code " + std::to_string(out.firstErrorCode) : "bad units";
    msg += " at LBA " + std::to_string(out.firstBadLba);
    if (out.firstBadStatus != 0) {
        msg += " (unit status " + std::to_string(out.firstBadStatus) + ")";
    }
    msg += "; " + std::to_string(units.Count(kBad)) + " bad units in all, listed in " + mapPath;
    throw Failure(kExitUnitError, msg);
}

} // namespace

// Reads the units into the output file and keeps its map beside it. The options must already have
// passed CheckGeometry. It returns only when the run reached its end without bad units; other
// outcomes leave as a Failure, after the report has been printed.
ReadSummary ImageToFile(Session &session, const UnitView &unit, const ReadOptions &o,
                        const std::string &commandLine)
{
    const std::string mapPath = o.output + ".map";
    const std::string shaPath = o.output + ".sha256";
    const int64_t bytes = o.count * o.unitSize;
    RangeMap units;
    const MapHeader header = PrepareMap(o, unit, mapPath, commandLine, &units);
    plat::File file;
    std::string error;
    // Tested before the open so that a missing image gets a message saying how to start over.
    if (o.resume && !plat::FileExists(o.output)) {
        throw Failure(kExitLocalIo, o.output + " is missing; remove " + mapPath +
                                        " and read again without --resume");
    }
    if (!file.OpenWrite(o.output, !o.resume, &error)) {
        throw Failure(kExitLocalIo, "cannot write " + o.output + ": " + error);
    }
    // The map counts units as finished because they are in this file: a
    // file that is gone or cut short cannot be resumed.
    if (o.resume && file.Size(&error) != bytes) {
        throw Failure(kExitLocalIo, o.output + " is not the size its map gives; remove " + mapPath +
                                        " and read again without --resume");
    }
    // Gives the file its full length before any data arrives. The size check above depends on
    // this: an interrupted image already has the length that a later resume expects.
    if (!file.Resize(bytes, &error)) {
        throw Failure(kExitLocalIo, "cannot write " + o.output + ": " + error);
    }
    // A new hash file is written only after a full pass, so a run that stops early leaves none
    // instead of one for the old contents.
    plat::RemoveFile(shaPath); // the file is about to change
    MapKeeper keeper(mapPath, header, units, &file);
    // Saved before the first request, so even a run that ends at once leaves a map to resume from.
    keeper.Save(true);

    // Units finished earlier count towards the percentage but not towards this run's rate.
    Progress progress(o.progress, "read", bytes, units.Count(kFinished) * o.unitSize);
    progress.SetBaseline(session.Tap().Counts());
    OperationRunner runner(session, o.stallSeconds);
    runner.SetProgress(&progress);
    // A resumed run receives only the units still to be read, so its stream cannot yield the hash
    // of the whole image.
    StreamHash hash(o.resume ? -1 : bytes);
    Imager imager(runner, {o.lba, o.count, o.unitSize}, units);
    imager.SetFile(&file);
    imager.SetHash(&hash);
    imager.SetProgress(&progress);
    // The callback holds a reference to keeper, which is declared before imager and therefore
    // outlives it.
    imager.SetMapSaver([&keeper](bool force) { keeper.Save(force); });
    ReadOutcome out;
    try {
        out = imager.Run();
    } catch (const Failure &) {
        keeper.Save(true); // what is on disk stays usable for --resume
        throw;
    }
    session.Tap().Sync();
    progress.Finish(session.Tap().Counts());

    // Time is taken before the image may be read back for its hash, so that work does not lower
    // the reported rate.
    ReadSummary summary{progress.BytesThisRun(), progress.ElapsedSeconds(), ""};
    Out("read " + FormatBytes(summary.bytesThisRun) + " (" +
        std::to_string(summary.bytesThisRun / o.unitSize) + " units) from " + UnitLine(unit) +
        " in " + FormatSeconds(summary.seconds) + ", " +
        FormatRate(summary.bytesThisRun, summary.seconds) + "\n");
    // Bad units do not prevent a hash, as they have been tried. It then describes the file as it
    // stands, with whatever lies at their positions.
    if (units.Count(kNotTried) == 0 && out.end == ReadOutcome::End::Done) {
        summary.sha256 = FinalHash(hash, file, bytes);
        // Hash, two spaces and a name is the layout that sha256sum can check. The name has no
        // directory, so image and hash file can be moved together.
        if (!WriteFileDurably(shaPath, summary.sha256 + "  " + BaseName(o.output) + "\n", &error)) {
            throw Failure(kExitLocalIo, "cannot write " + shaPath + ": " + error);
        }
        Out("sha256 " + summary.sha256 + "  " + BaseName(o.output) + " (in " + shaPath + ")\n");
    }
    PrintMapLine(mapPath, units);
    // The report has to be out before RaiseOutcome, which may throw.
    OutFlush();
    RaiseOutcome(out, mapPath, units, o.stallSeconds);
    return summary;
}

// The checks on options and map come before the session is opened, so a usage mistake ends the
// command without touching the network.
int RunRead(const CommonOptions &common, const ReadOptions &o)
{
    CheckGeometry(o);
    const std::string mapPath = o.output + ".map";
    // An existing map marks an earlier read, whose image would otherwise be overwritten without a
    // word.
    if (!o.resume && plat::FileExists(mapPath)) {
        throw Failure(kExitUsage, mapPath +
                                      " exists: add --resume to go on with it, or remove it to "
                                      "start over");
    }
    if (o.resume && !plat::FileExists(mapPath)) {
        throw Failure(kExitUsage, "--resume needs the map " + mapPath + " of an earlier read");
    }
    Session session({common.traceFile, true});
    const UnitView unit = session.Select(o.unit, common.waitMs);
    // The summary is not needed here, since a run with problems has already thrown.
    ImageToFile(session, unit, o, common.commandLine);
    return kExitOk;
}

} // namespace kivctl
