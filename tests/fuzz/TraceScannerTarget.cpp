// SPDX-License-Identifier: Apache-2.0
// Fuzz target: kivctl's trace scanner. The pipe that carries the library's
// trace cuts it anywhere, so the scanner must find the same whether the
// input comes whole, byte by byte or in pieces of any size: the same counts,
// units, failure line, syncs and trace kept. The trace kept is the input
// with its own sync markers (with the key the seeds use) taken out.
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
    kivctl::UnprovenList unproven;

    bool operator==(const Findings &o) const
    {
        const kivctl::TraceCounts &a = counts, &b = o.counts;
        return a.gaps == b.gaps && a.sends == b.sends && a.repeats == b.repeats &&
               a.statusRequests == b.statusRequests && a.acks == b.acks &&
               a.ackErrors == b.ackErrors && a.firstAckError == b.firstAckError &&
               a.firstAckErrorLba == b.firstAckErrorLba && a.completions == b.completions &&
               a.lastResult == b.lastResult && units == o.units && failure == o.failure &&
               sync == o.sync && kept == o.kept && firstAddress == o.firstAddress &&
               unproven.runs == o.unproven.runs && unproven.exact == o.unproven.exact &&
               unproven.completion == o.unproven.completion;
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
    f.unproven = scanner.LastUnproven();
    return f;
}

// The trace the scanner should keep, worked out on the whole text: every
// whole marker of this key taken out, left to right, and a marker still
// open at the end held back. What is left may hold the bytes of a marker
// once one between them is gone; those came from the units, not from kivctl.
std::string Unmarked(const std::string &text, uint64_t *sync)
{
    const std::string prefix = "\x1E"
                               "kivctl-sync:" +
                               kKey + ":";
    std::string out;
    *sync = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\x1E') {
            out += text[i++];
            continue;
        }
        size_t j = i + 1;
        while (j < text.size() && j - i < prefix.size() && text[j] == prefix[j - i])
            ++j;
        if (j - i < prefix.size()) {
            if (j == text.size())
                break; // still open at the end
            out += text[i++];
            continue;
        }
        const size_t first = j;
        uint64_t seq = 0;
        while (j < text.size() && j - first < 20 && text[j] >= '0' && text[j] <= '9') {
            const uint64_t d = static_cast<uint64_t>(text[j] - '0');
            seq = seq > (UINT64_MAX - d) / 10 ? UINT64_MAX : seq * 10 + d;
            ++j;
        }
        if (j == text.size())
            break; // still open at the end
        if (j > first && text[j] == '\x1E') {
            *sync = std::max(*sync, seq);
            i = j + 1;
            continue;
        }
        out += text[i++];
    }
    return out;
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
    uint64_t sync = 0;
    if (whole.kept != Unmarked(text, &sync))
        Broken("the trace kept is not the input without its markers");
    if (whole.sync != sync)
        Broken("the syncs seen are not the input's markers");
    return 0;
}
