// Fuzz target: kivctl's trace scanner. The pipe that carries the library's
// trace cuts it anywhere, so the scanner must find the same whether the
// input comes whole, byte by byte or in pieces of any size: the same counts,
// units, failure line, syncs and trace kept. Its own sync markers (with the
// key the seeds use) never reach the trace file.
#include "TraceScanner.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

const std::string kKey = "k3y";

[[noreturn]] void Broken(const char *why)
{
    std::fprintf(stderr, "trace scanner target: %s\n", why);
    __builtin_trap();
}

struct Findings {
    kivctl::TraceCounts counts;
    std::vector<std::string> units;
    std::string failure;
    uint64_t sync = 0;
    std::string kept;
    std::string firstAddress; // of a unit record of zeros at index 0

    bool operator==(const Findings &o) const
    {
        const kivctl::TraceCounts &a = counts, &b = o.counts;
        return a.gaps == b.gaps && a.sends == b.sends && a.repeats == b.repeats &&
               a.statusRequests == b.statusRequests && a.acks == b.acks &&
               a.ackErrors == b.ackErrors && a.firstAckError == b.firstAckError &&
               a.firstAckErrorLba == b.firstAckErrorLba && a.completions == b.completions &&
               a.lastResult == b.lastResult && units == o.units && failure == o.failure &&
               sync == o.sync && kept == o.kept && firstAddress == o.firstAddress;
    }
};

// Feeds `text` in pieces whose sizes come from `seed` (0: whole).
Findings Scan(const std::string &text, uint32_t seed)
{
    kivctl::TraceScanner scanner(kKey);
    Findings f;
    size_t pos = 0;
    uint32_t x = seed;
    while (pos < text.size()) {
        size_t n = text.size() - pos;
        if (seed != 0) {
            x = x * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (x >> 16) % (seed & 0xFF ? (seed & 0xFF) : 1));
        }
        scanner.Feed(text.data() + pos, n, &f.kept);
        pos += n;
    }
    f.counts = scanner.Counts();
    f.units = scanner.UnitAddresses();
    f.failure = scanner.LastFailureLine();
    f.sync = scanner.SyncSeen();
    KivInfo zero{};
    f.firstAddress = scanner.AddressOf(0, zero);
    return f;
}

// A whole marker of this key in the kept trace would mean one was missed.
bool HoldsMarker(const std::string &kept)
{
    const std::string prefix = "\x1E"
                               "kivctl-sync:" +
                               kKey + ":";
    for (size_t at = kept.find(prefix); at != std::string::npos; at = kept.find(prefix, at + 1)) {
        size_t i = at + prefix.size();
        const size_t digits = i;
        while (i < kept.size() && i - digits < 20 && kept[i] >= '0' && kept[i] <= '9')
            ++i;
        if (i > digits && i < kept.size() && kept[i] == '\x1E')
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t seed = 1u + data[0] + (uint32_t{data[1]} << 8);
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    const Findings whole = Scan(text, 0);
    if (!(Scan(text, 0x101) == whole)) // byte by byte
        Broken("byte by byte finds otherwise than whole");
    if (!(Scan(text, seed) == whole))
        Broken("in pieces finds otherwise than whole");
    if (HoldsMarker(whole.kept))
        Broken("a sync marker of this run reached the trace file");
    return 0;
}
