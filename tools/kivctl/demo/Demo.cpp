// SPDX-License-Identifier: Apache-2.0
// kivctl demo: the main job on an embedded simulated unit, for a new user
// with no unit at hand. Everything stays on loopback: the library is bound
// to 127.0.0.1 through a private registry, the unit lives on 127.0.0.2.
#include "Commands.h"
#include "Console.h"
#include "Failure.h"
#include "PrivateRegistry.h"
#include "Session.h"
#include "Sim.h"
#include "platform/Sha256.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <vector>

namespace kivctl
{
namespace
{

// RunDemo gives this one address to the simulator, to Select and to every option set, so the
// demo's steps all reach the same unit.
const char *const kUnitAddress = "127.0.0.2";
constexpr int64_t kReadUnits = 131072; // 64 MiB
// In 512-byte sectors this is 256 MiB into the unit, well past sectors 0 to 131071, so the write
// never overlaps the range that was read.
constexpr int64_t kWriteLba = 524288;  // where the pattern differs from LBA 0's

std::string PatternSha256(int64_t lba, int64_t count)
{
    os::Sha256 hash;
    constexpr int64_t kChunk = 2048;
    std::vector<uint8_t> buf(kChunk * 512);
    for (int64_t done = 0; done < count; done += kChunk) {
        const int64_t n = std::min(kChunk, count - done);
        kivsim::FillPattern(lba + done, n, 512, buf.data());
        hash.Update(buf.data(), static_cast<size_t>(n * 512));
    }
    const os::Sha256::Digest d = hash.Final();
    return ToHex(d.data(), d.size());
}

void Heading(const std::string &text)
{
    Out("\n== " + text + "\n");
    OutFlush();
}

// The demo's files get short names in what it prints.
class InDirectory
{
  public:
    // The working directory belongs to the whole process, so until this object is destroyed
    // relative names such as demo.img resolve inside dir for all code.
    explicit InDirectory(const std::string &dir)
    {
        std::error_code ec;
        m_old = std::filesystem::current_path(ec);
        std::filesystem::current_path(dir, ec);
        if (ec) {
            throw Failure(kExitLocalIo, "cannot enter " + dir + ": " + ec.message());
        }
    }
    ~InDirectory()
    {
        // The overload with an error code is used because a destructor must not throw, least of
        // all while a Failure is unwinding.
        std::error_code ec;
        std::filesystem::current_path(m_old, ec);
    }

  private:
    std::filesystem::path m_old;
};

// A ZEK and terminal drawn for this run, so that the demo can tell its own
// unit from another simulator's answering at the same address.
struct Identity {
    uint32_t zek;
    uint32_t terminal;
};

Identity DrawIdentity()
{
    std::random_device rd;
    return {rd(), rd()};
}

kivsim::SimConfig UnitConfig(const Identity &id)
{
    kivsim::SimConfig cfg;
    cfg.units.push_back(kivsim::DefaultUnit(0));
    cfg.units[0].address = kUnitAddress;
    cfg.units[0].dwZek = id.zek;
    cfg.units[0].dwKivTerminal = id.terminal;
    cfg.maxRunMs = 300000;
    return cfg;
}

void CheckOwnUnit(const UnitView &unit, const Identity &id)
{
    if (unit.zek != id.zek || unit.terminal != id.terminal) {
        throw Failure(kExitUnitError,
                      "the unit at " + unit.address + " is not the demo's own (ZEK " +
                          HexNumber(unit.zek) + ", terminal " + HexNumber(unit.terminal) +
                          "; the demo's has ZEK " + HexNumber(id.zek) + ", terminal " +
                          HexNumber(id.terminal) +
                          "): another simulator answers there; stop it and run the demo again");
    }
}

// The "sha256 matches" words are fixed text, not a result worked out here, so call this only after
// both checks have passed.
void PrintSummary(const ReadSummary &r, const WriteSummary &w, double total)
{
    Heading("summary");
    Out("read    " + FormatBytes(r.bytesThisRun) + " in " + FormatSeconds(r.seconds) + "  " +
        FormatRate(r.bytesThisRun, r.seconds) + "  sha256 matches the unit's image\n");
    Out("write   " + FormatBytes(w.bytes) + " in " + FormatSeconds(w.seconds) + "  " +
        FormatRate(w.bytes, w.seconds) + "\n");
    Out("verify  " + FormatBytes(w.bytes) + " in " + FormatSeconds(w.verifySeconds) + "  " +
        FormatRate(w.bytes, w.verifySeconds) + "  sha256 matches what was written\n");
    Out("demo finished in " + FormatSeconds(total) +
        "; with a real unit, set the adapter address "
        "(kivctl config adapter IP) and run kivctl list\n");
    OutFlush();
}

} // namespace

int RunDemo(const CommonOptions &common, ProgressMode progress)
{
    const auto start = std::chrono::steady_clock::now();
    Out("kivctl demo: a simulated KIV unit on " + std::string(kUnitAddress) +
        ", the library bound to 127.0.0.1; nothing leaves 127.0.0.0/8\n");
    PrivateRegistry registry;
    const InDirectory inScratch(registry.Dir());
    const Identity identity = DrawIdentity();
    kivsim::Simulator sim(UnitConfig(identity));
    std::string error;
    if (!sim.Start(&error)) {
        throw Failure(kExitLocalIo, "cannot start the simulated unit: " + error +
                                        " (is another kivsim or demo using port 52293?)");
    }
    Session session({common.traceFile, true, common.recoveryMs});

    Heading("kivctl list");
    const UnitView unit = session.Select(kUnitAddress, 5000);
    CheckOwnUnit(unit, identity);
    PrintUnits(session.Units(), false);

    Heading("kivctl read " + std::string(kUnitAddress) +
            " --lba 0 --count 131072 -o demo.img  (64 MiB)");
    ReadOptions ro;
    ro.unit = kUnitAddress;
    ro.count = kReadUnits;
    ro.output = "demo.img";
    ro.progress = progress;
    const ReadSummary rs = ImageToFile(session, unit, ro, "kivctl demo");
    if (rs.sha256 != PatternSha256(0, kReadUnits)) {
        throw Failure(kExitUnitError, "the image differs from the unit's pattern");
    }
    Out("the image matches the unit's pattern\n");

    Heading("kivctl write " + std::string(kUnitAddress) + " --lba 524288 -i demo.img --verify");
    WriteOptions wo;
    wo.unit = kUnitAddress;
    wo.lba = kWriteLba;
    wo.input = "demo.img";
    wo.verify = true;
    wo.progress = progress;
    const WriteSummary ws = WriteFromFile(session, unit, wo, "kivctl demo");

    Heading("kivctl map " + std::string(kUnitAddress));
    ShowSummaryMap(session, unit, {kUnitAddress, false, 60});
    session.Close();
    sim.Stop();
    PrintSummary(rs, ws,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return kExitOk;
}

} // namespace kivctl
