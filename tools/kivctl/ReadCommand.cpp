// SPDX-License-Identifier: Apache-2.0
// kivctl read: images a run of units into a file, with its map and SHA-256.
#include "CommandTable.h"
#include "Commands.h"
#include "Console.h"
#include "DurableFile.h"
#include "Failure.h"
#include "Imager.h"
#include "MapFile.h"
#include "MapKeeper.h"
#include "RateLog.h"
#include "Session.h"
#include "StreamHash.h"
#include "Summary.h"
#include "UnitMatch.h"
#include "platform/Disk.h"
#include "platform/File.h"

#include <limits>

namespace kivctl
{
namespace
{

// Reads a run of units into an image file and leaves a map and, for a complete image, a checksum
// beside it. DeclareRead binds the options and returns the function that calls RunRead, which
// checks the numbers and the output path before it opens a session. ImageToFile then plans the
// output again, opens the image, lets Imager fill it while MapKeeper saves the map, and prints the
// summary. Refusals and failures travel as Failure exceptions with an exit code, so a plain return
// means success.
void CheckGeometry(const ReadOptions &o)
{
    if (o.unitSize != 512 && o.unitSize != 1) {
        throw Failure(kExitUsage, "--unit-size must be 512 or 1");
    }
    if (o.lba < 0 || o.count <= 0) {
        throw Failure(kExitUsage, "--lba must be 0 or more and --count 1 or more");
    }
    const int64_t max = std::numeric_limits<int64_t>::max();
    // Subtracting and dividing keep the test itself from overflowing. With 512-byte units the
    // count may be at most max / 512, and the later products of count and unitSize rely on that.
    if (o.count > max - o.lba || o.count > max / o.unitSize) {
        throw Failure(kExitUsage, "--lba and --count reach beyond the largest address");
    }
}

// How the image will be opened, decided by checks that all run before it
// is opened for writing: a refused read leaves every file as it was.
struct OutputPlan {
    enum class Open { CreateNew, Replace, Resume };
    Open open = Open::CreateNew;
    MapHeader old;    // the map being resumed
    RangeMap units;   // its units
    std::string text; // its text (for the throughput of earlier runs)
};

// Throws for kinds that cannot hold an image. Missing and Regular pass, and PlanOutput decides
// between them with --force and --resume.
void CheckKind(const std::string &path, os::PathKind kind)
{
    std::string dir = path;
    // Trailing separators go only for the suggested name, so "images/" is answered with
    // "images/unit.img".
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) {
        dir.pop_back();
    }
    switch (kind) {
    case os::PathKind::Directory:
        throw Failure(kExitUsage,
                      "-o " + path + " is a directory; name a file, such as " + dir + "/unit.img");
    case os::PathKind::Device:
        throw Failure(kExitUsage, "-o " + path +
                                      " is a device; kivctl writes images to regular files "
                                      "only, which it can resume and check");
    case os::PathKind::Other:
        throw Failure(kExitUsage, "-o " + path +
                                      " is not a regular file (a pipe, a socket, or a path that "
                                      "cannot be looked at); name a regular file");
    default:
        break;
    }
}

// `need` is what the image will still take from the file system, and `freed` is what replacing the
// old file gives back. The size limit is tested against the whole image even on a resume, because
// the file gets its full length either way.
void CheckRoom(const ReadOptions &o, int64_t need, int64_t freed)
{
    const int64_t bytes = o.count * o.unitSize;
    const std::string dir = os::DirOf(o.output);
    // A resume or a replacement has an existing file to reassure the user about; a new image has
    // none.
    const std::string untouched =
        o.resume || freed > 0 ? "; " + o.output + " is untouched" : "; nothing was written";
    if (os::FileSizeFits(dir, bytes) == os::SizeFit::TooLarge) {
        throw Failure(kExitLocalIo,
                      "an image of " + FormatBytes(bytes) + " (" + std::to_string(o.count) +
                          " units of " + std::to_string(o.unitSize) +
                          " bytes) is larger than the file system holding " + o.output +
                          " allows: read fewer units, or to another "
                          "file system" +
                          untouched);
    }
    const int64_t free = os::FreeBytes(dir);
    // A negative free figure skips the test. With 10 GiB free and 4 GiB freed by the replaced
    // file, an image of 12 GiB passes and one of 15 GiB is refused.
    if (free >= 0 && need > free + freed) {
        throw Failure(kExitLocalIo, o.output + " needs " + FormatBytes(need) +
                                        " and its file system has " + FormatBytes(free + freed) +
                                        " free: free space, read fewer units, or read to another "
                                        "file system" +
                                        untouched);
    }
}

// Decides between a new, a replaced and a resumed image, or throws. It only looks at paths and
// reads the map, so it can run more than once; the caller must have checked the geometry, since
// count times unitSize is computed here unguarded.
OutputPlan PlanOutput(const ReadOptions &o)
{
    if (o.output == "-") {
        throw Failure(kExitUsage, "-o - (standard output) is not supported: a read needs a file "
                                  "that it can resume, with its map beside it; name a file");
    }
    const std::string link = LinkRefusal(o.output, "-o ");
    if (!link.empty()) {
        throw Failure(kExitUsage, link + "; nothing was written");
    }
    const std::string mapPath = o.output + ".map";
    int64_t allocated = 0, mapAllocated = 0;
    const os::PathKind kind = os::KindOf(o.output, &allocated);
    CheckKind(o.output, kind);
    // Whatever sits at the map's path counts as a map here, even if it is not a regular file.
    const bool haveMap = os::KindOf(mapPath, &mapAllocated) != os::PathKind::Missing;
    OutputPlan plan;
    const int64_t bytes = o.count * o.unitSize;
    if (!o.resume) {
        // Tested before --force is considered: that flag replaces an image without a map, but
        // never discards a map that records earlier progress.
        if (haveMap) {
            throw Failure(kExitUsage, mapPath +
                                          " exists: add --resume to go on with it, or remove it "
                                          "to start over");
        }
        if (kind == os::PathKind::Regular && !o.force) {
            throw Failure(kExitUsage, o.output + " exists and has no map " + mapPath +
                                          ": kivctl does not overwrite it; add --force to "
                                          "replace it, or choose another name");
        }
        plan.open =
            kind == os::PathKind::Regular ? OutputPlan::Open::Replace : OutputPlan::Open::CreateNew;
        CheckRoom(o, bytes, plan.open == OutputPlan::Open::Replace ? allocated : 0);
        return plan;
    }
    if (!haveMap) {
        throw Failure(kExitUsage, "--resume needs the map " + mapPath + " of an earlier read");
    }
    std::string error;
    if (!ReadSmallFile(mapPath, &plan.text, &error)) {
        throw Failure(kExitLocalIo, "cannot read " + mapPath + ": " + error);
    }
    if (!ParseMapFile(plan.text, &plan.old, &plan.units, &error)) {
        throw Failure(kExitLocalIo, mapPath + " cannot be resumed: " + error);
    }
    // An empty text means that the map covers the same run. Otherwise its unit numbers would point
    // at other places in the image.
    const std::string geometry = CompareGeometry(plan.old, o.lba, o.count, o.unitSize, "--count");
    if (!geometry.empty()) {
        throw Failure(kExitUsage, mapPath + " is for another run: " + geometry +
                                      "; resume with the map's values, or remove " + mapPath +
                                      " to start over");
    }
    // The map claims finished units whose data would be gone, so a new empty file cannot stand in
    // for the image.
    if (kind == os::PathKind::Missing) {
        throw Failure(kExitLocalIo, o.output + " is missing; remove " + mapPath +
                                        " and read again without --resume");
    }
    plan.open = OutputPlan::Open::Resume;
    // The image already has its full length after an interrupted run, so the space it occupies is
    // what counts: 64 MiB with 20 MiB allocated needs another 44 MiB. The clamp covers a file that
    // occupies more than its length.
    CheckRoom(o, std::max<int64_t>(bytes - allocated, 0), 0);
    return plan;
}

// The header of a new map, or the checked header of the map being resumed.
MapHeader PrepareMap(const ReadOptions &o, const UnitView &unit, OutputPlan &plan,
                     const std::string &commandLine, RangeMap *units)
{
    const MapHeader fresh =
        NewMapHeader(commandLine, UnitLine(unit), unit, o.lba, o.count, o.unitSize);
    if (!o.resume) {
        *units = RangeMap(o.count);
        return fresh;
    }
    CheckResumeUnit(plan.old, unit, o.force, o.output + ".map", "nothing was read");
    *units = plan.units;
    // Starts from the old header, so a field not replaced below carries over from the map being
    // resumed.
    MapHeader old = plan.old;
    old.commandLine = commandLine; // the header names the run that wrote it last
    old.unitLine = fresh.unitLine;
    old.unitFields = fresh.unitFields;
    return old;
}

// Cuts at the last separator of either style: "out/unit.img" gives "unit.img", and a path without
// one comes back whole. The bare name lets sha256sum -c find the image when run in its directory.
std::string BaseName(const std::string &path)
{
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Uses the hash gathered during the read when it is complete, and otherwise reads `bytes` bytes
// back from the open image. An empty result from HashFile means failure, so a returned hash is
// never empty.
std::string FinalHash(StreamHash &hash, os::File &file, int64_t bytes)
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

void PrintMapLine(const std::string &mapPath, const RangeMap &units)
{
    Out("map " + mapPath + ": " + std::to_string(units.Count(kFinished)) + " units finished, " +
        std::to_string(units.Count(kBad)) + " bad, " + std::to_string(units.Count(kNotTried)) +
        " not tried\n");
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
    // Done says only that the pass ended; units may still have failed, and the bad count below
    // decides.
    case ReadOutcome::End::Done:
        break;
    }
    if (units.Count(kBad) == 0) {
        return;
    }
    std::string msg = "the unit reported ";
    // A negative code means that none is known, so the message falls back to general words.
    msg += out.firstErrorCode >= 0 ? "its error code " + std::to_string(out.firstErrorCode)
                                   : "bad units";
    msg += " at LBA " + std::to_string(out.firstBadLba);
    if (out.firstBadStatus != 0) {
        msg += " (unit status " + std::to_string(out.firstBadStatus) + ")";
    }
    msg += "; " + std::to_string(units.Count(kBad)) + " bad units in all, listed in " + mapPath;
    throw Failure(kExitUnitError, msg);
}

// Opens the image as planned and gives it its final length, or throws. CreateNew is kept apart
// from OpenWrite so that a path found missing during planning is opened as a new file.
void OpenImage(const ReadOptions &o, const OutputPlan &plan, os::File *file)
{
    std::string error;
    bool ok = false;
    switch (plan.open) {
    case OutputPlan::Open::CreateNew:
        ok = file->CreateNew(o.output, &error);
        break;
    case OutputPlan::Open::Replace:
        ok = file->OpenWrite(o.output, true, &error);
        break;
    case OutputPlan::Open::Resume:
        ok = file->OpenWrite(o.output, false, &error);
        break;
    }
    if (!ok) {
        throw Failure(kExitLocalIo, CannotWrite(o.output, "", error));
    }
    const int64_t bytes = o.count * o.unitSize;
    // The map counts units as finished because they are in this file: a
    // file cut short cannot be resumed.
    if (plan.open == OutputPlan::Open::Resume && file->Size(&error) != bytes) {
        throw Failure(kExitLocalIo, o.output + " is not the size its map gives; remove " +
                                        o.output + ".map and read again without --resume");
    }
    // Comes after the size check, because resizing first would hide a file that had been cut
    // short. Setting the full length up front also means that a run stopped early leaves a file
    // that passes that check on --resume.
    if (!file->Resize(bytes, &error)) {
        throw Failure(kExitLocalIo, "cannot write " + o.output + ": " + error);
    }
}

// The first line covers this run alone, while the map line and the end word cover the whole image,
// earlier runs included. `sha256Line` is empty when no checksum was made, and then adds nothing.
void PrintSummary(const ReadOptions &o, const UnitView &unit, const ProgressFigures &f,
                  const ReadOutcome &out, const RangeMap &units, const std::string &sha256Line)
{
    const std::string mapPath = o.output + ".map";
    Out("read " + FormatBytes(f.bytesThisRun) + " (" + std::to_string(f.bytesThisRun / o.unitSize) +
        " units) from " + UnitLine(unit) + " in " + FormatSeconds(f.elapsed) + ", " +
        FormatRate(f.bytesThisRun, f.elapsed) + "\n");
    Out(LossesLine(f, "bad units") + "\n");
    Out(sha256Line);
    PrintMapLine(mapPath, units);
    EndWord word = EndWord::Incomplete;
    if (out.end == ReadOutcome::End::Interrupted) {
        // Complete needs both a pass that ran to its end and every unit finished; a stall, too
        // many failures or a single bad unit leaves Incomplete.
        word = EndWord::Interrupted;
    } else if (out.end == ReadOutcome::End::Done && units.Count(kFinished) == units.Size()) {
        word = EndWord::Complete;
    }
    Out(EndLine(word, units, mapPath, "bad units") + "\n");
    // Flushed here because the caller may throw next, and the summary should stand ahead of the
    // error message.
    OutFlush();
}

} // namespace

// Runs one read from plan to checksum and returns its figures only when the pass ended without bad
// units; other outcomes throw after the map is saved and the summary printed. The order matters:
// every check that can refuse the read comes before the image is opened, and the map is written
// before the first unit is read.
ReadSummary ImageToFile(Session &session, const UnitView &unit, const ReadOptions &o,
                        const std::string &commandLine)
{
    OutputPlan plan = PlanOutput(o);
    const std::string mapPath = o.output + ".map";
    const std::string shaPath = o.output + ".sha256";
    const int64_t bytes = o.count * o.unitSize;
    RangeMap units;
    // Compares the unit with the one in the map while the image is still unopened.
    MapHeader header = PrepareMap(o, unit, plan, commandLine, &units);
    os::File file;
    OpenImage(o, plan, &file);
    // Waits until OpenImage has succeeded, so a read refused earlier keeps its old checksum.
    os::RemoveFile(shaPath); // the file is about to change
    // The text is empty unless a map is being resumed, and then no earlier runs are found.
    RateLog rates = RateLog::Parse(plan.text);
    rates.StartRun(LocalTimeText());
    MapKeeper keeper(mapPath, header, units, &file);
    keeper.SetRateLog(&rates);
    keeper.SetDiskName(o.output);
    // Saved before any reading, so that a run cut off early already has a map to resume from.
    keeper.Save(true);

    // On a resume the finished units count as done from the start, so the percentage goes on where
    // it was; a fresh map gives 0.
    Progress progress(o.progress, "read", bytes, units.Count(kFinished) * o.unitSize);
    progress.SetUnit(unit.address);
    progress.SetBaseline(session.Tap().Counts());
    progress.SetRateLog(&rates);
    OperationRunner runner(session, o.stallSeconds);
    runner.SetProgress(&progress);
    // A resumed read does not pass the earlier units through this hash, so it gets -1 instead of a
    // length, and FinalHash can read the file back.
    StreamHash hash(o.resume ? -1 : bytes);
    // The checksum test, the summary and RaiseOutcome below all take the results from this same
    // `units`.
    Imager imager(runner, {o.lba, o.count, o.unitSize}, units);
    imager.SetFile(&file, o.output);
    imager.SetHash(&hash);
    imager.SetProgress(&progress);
    imager.SetMapSaver([&keeper](bool force) { keeper.Save(force); });
    ReadOutcome out;
    try {
        out = imager.Run();
    } catch (const Failure &) {
        progress.Finish(session.Tap().Counts(), "failed");
        try {
            keeper.Save(true); // what is on disk stays usable for --resume
        } catch (const Failure &) {
            // the first failure says more; the map on disk is the last one saved
        }
        // The inner handler has ended by now, so the bare throw passes on the read's own Failure
        // and not one from saving the map.
        throw;
    }
    session.Tap().Sync();
    const char *phase = out.end == ReadOutcome::End::Done          ? "finished"
                        : out.end == ReadOutcome::End::Interrupted ? "interrupted"
                                                                   : "stalled";
    progress.Finish(session.Tap().Counts(), phase);
    // Has to follow Finish, which supplies that figure.
    keeper.Save(true); // with the run's last throughput figure
    const ProgressFigures figures = progress.Figures(session.Tap().Counts());

    // The hash stays empty in the summary unless the image is complete.
    ReadSummary summary{figures.bytesThisRun, figures.elapsed, ""};
    std::string shaLine;
    std::string error;
    // Only an image with every unit in it gets a checksum: one with bad
    // units would let sha256sum -c pass a file the unit never gave whole.
    if (units.Count(kNotTried) == 0 && units.Count(kBad) == 0 &&
        out.end == ReadOutcome::End::Done) {
        summary.sha256 = FinalHash(hash, file, bytes);
        // The layout sha256sum reads: the digest, two spaces, the file name.
        if (!WriteFileDurably(shaPath, summary.sha256 + "  " + BaseName(o.output) + "\n", &error)) {
            throw Failure(kExitLocalIo, "cannot write " + shaPath + ": " + error);
        }
        shaLine =
            "sha256 " + summary.sha256 + "  " + BaseName(o.output) + " (in " + shaPath + ")\n";
    }
    PrintSummary(o, unit, figures, out, units, shaLine);
    // Throws for anything short of success, so it comes after the summary, which the user sees in
    // either case.
    RaiseOutcome(out, mapPath, units, o.stallSeconds);
    return summary;
}

namespace
{

// Said once, before anything is done; "-o -" is refused on its own.
ReadOptions ResumeOrAfresh(const ReadOptions &given)
{
    ReadOptions o = given;
    if (o.output != "-") {
        o.resume = ResumeOption(o.resume, o.output + ".map");
    }
    return o;
}

// Puts the cheap checks first, so that a mistyped option or an unusable path is reported without
// waiting for a unit.
int RunRead(const CommonOptions &common, const ReadOptions &given)
{
    const ReadOptions o = ResumeOrAfresh(given);
    // Has to precede PlanOutput, which multiplies the count by the unit size.
    CheckGeometry(o);
    // Called for its exceptions alone; ImageToFile makes the plan it uses, after the wait for the
    // unit.
    PlanOutput(o); // a refused file is reported before any unit is looked for
    Session session({common.traceFile, true, common.recoveryMs});
    const UnitView unit = session.Select(o.unit, common.waitMs);
    // The returned figures are not needed here, since the summary is already printed and failures
    // arrive as exceptions.
    ImageToFile(session, unit, o, common.commandLine);
    return kExitOk;
}

// What CLI11 takes as text until the command runs.
struct ReadWords {
    ReadOptions options;
    // NumberOption and ProgressOption turn these into values when the command runs, each number
    // under its option's name.
    std::string lba, count, progress = "auto";
};

} // namespace

// Only declares the options; nothing is read or checked against the disk until the returned
// function is called.
CommandRun DeclareRead(CLI::App &cmd)
{
    // CLI11 keeps references to these fields and fills them while parsing, after this function has
    // returned. The returned function shares ownership, so the caller must hold on to it until
    // parsing is over.
    auto w = std::make_shared<ReadWords>();
    ReadOptions &o = w->options;
    cmd.add_option("UNIT", o.unit, "unit index or address (see kivctl list)")->required();
    cmd.add_option("--lba", w->lba, "first LBA of the run")->required();
    cmd.add_option("--count", w->count, "number of units to read")->required();
    cmd.add_option("-o,--output", o.output, "image file; FILE.map and FILE.sha256 go beside it")
        ->required();
    // CheckGeometry tests the same two values again, so both places change together if another
    // size is added.
    cmd.add_option("--unit-size", o.unitSize, "bytes per unit: 512 (default) or 1")
        ->check(CLI::IsMember({512, 1}));
    cmd.add_flag("--resume", o.resume, "read only what FILE.map says is not finished");
    cmd.add_flag("--force", o.force,
                 "replace an existing FILE that has no map; with --resume, take a map whose "
                 "unit moved to another address");
    AddProgressOption(cmd, &w->progress);
    AddStallOption(cmd, &o.stallSeconds);
    return [w](const CommonOptions &common) {
        // Works on a copy, so the parsed options stay as CLI11 left them.
        ReadOptions given = w->options;
        given.lba = NumberOption(w->lba, "--lba");
        given.count = NumberOption(w->count, "--count");
        given.progress = ProgressOption(w->progress);
        return RunRead(common, given);
    };
}

} // namespace kivctl
