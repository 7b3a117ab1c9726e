// SPDX-License-Identifier: Apache-2.0
// kivsim's options. Every option is documented in --help.
#include "Options.h"

#include <CLI/CLI.hpp>
#include <iterator>
#include <map>

namespace kivsim
{
namespace
{

// The fault options, each with the rule of KindFaults it sets.
struct FaultOption {
    const char *name;
    FaultRule KindFaults::*rule;
};
constexpr FaultOption kFaultOptions[] = {
    {"drop", &KindFaults::drop},       {"duplicate", &KindFaults::duplicate},
    {"reorder", &KindFaults::reorder}, {"delay", &KindFaults::delay},
    {"silence", &KindFaults::silence}, {"reboot", &KindFaults::reboot},
};
constexpr size_t kFaultKinds = std::size(kFaultOptions);

struct Raw {
    int units = 1;
    std::vector<std::string> addrs;
    std::vector<std::string> badRanges;
    std::vector<std::string> summary;
    std::vector<std::string> faults[kFaultKinds]; // the specs, by kFaultOptions' order
    UnitConfig unit;
    Faults f;
};

// These options fill the one template configuration that Finish copies for each unit, so the units
// differ only in address, dwZek and dwKivTerminal.
void AddRecordOptions(CLI::App &app, UnitConfig &u)
{
    app.add_option("--kiv-str1", u.kivStr1,
                   "KivInfo szKivStr1 (16 characters fit with a terminator)");
    app.add_option("--kiv-str2", u.kivStr2, "KivInfo szKivStr2 (32 fit)");
    app.add_option("--source-str1", u.sourceStr1, "KivInfo szSourceStr1 (40 fit)");
    app.add_option("--source-str2", u.sourceStr2, "KivInfo szSourceStr2 (540 fit)");
    app.add_option("--kiv-version", u.wKivVersion, "KivInfo wKivVersion");
    app.add_option("--m1", u.wM1, "KivInfo wM1, first of the M triple");
    app.add_option("--m2", u.bM2, "KivInfo bM2");
    app.add_option("--m3", u.bM3, "KivInfo bM3");
    app.add_option("--zek", u.dwZek, "KivInfo dwZek (unit i gets ZEK + i)");
    app.add_option("--terminal", u.dwKivTerminal,
                   "KivInfo dwKivTerminal (unit i gets TERMINAL + i)");
}

// In the call below, u is raw.unit: scalar options are stored in the template directly, while the
// repeatable specs stay text in raw until Finish parses them.
void AddImageOptions(CLI::App &app, UnitConfig &u, Raw &raw)
{
    auto *image = app.add_option("--image", u.imageFile,
                                 "image file of 512-byte units (read only; writes "
                                 "are kept in memory)");
    // The two options exclude each other because an image file brings its own size, which replaces
    // the pattern size when the image is opened.
    app.add_option("--pattern-units", u.patternUnits,
                   "size of the synthetic pattern image, in 512-byte units")
        ->excludes(image);
    app.add_option("--unit-size-1-bytes", u.unitSize1Bytes,
                   "size of the byte-addressed space (wUnitSize 1)");
    app.add_option(
           "--bad-range", raw.badRanges,
           "A:N:CODE[:STATUS[:UNITSIZE]]: units A..A+N-1 fail with result CODE and unit status "
           "STATUS (default 0xE0); UNITSIZE 1 puts it in the byte space")
        ->type_name("SPEC");
    app.add_option("--summary", raw.summary,
                   "TYPE:VALUE summary map entry (repeatable; replaces the default "
                   "1:100 2:50)")
        ->type_name("SPEC");
    app.add_option("--summary-result", u.summaryResult, "wResult of the summary map answer");
    app.add_option("--out-of-range-result", u.outOfRangeResult,
                   "result of an access beyond the image");
    app.add_option("--malformed-result", u.malformedResult,
                   "result of an access the unit cannot parse");
}

// An option that takes one of a few words, in any case.
template <typename T>
void AddChoice(CLI::App &app, const std::string &name, T &member,
               const std::map<std::string, T> &words, const std::string &help,
               const std::string &typeName)
{
    app.add_option(name, member, help)
        ->transform(CLI::CheckedTransformer(words, CLI::ignore_case).description(""))
        ->type_name(typeName);
}

void AddBehaviourOptions(CLI::App &app, UnitConfig &u)
{
    app.add_option("--rate", u.rateBytesPerSec,
                   "stream rate in bytes per second; 0: as fast as possible");
    app.add_option("--burst", u.burstDatagrams, "data datagrams per burst");
    app.add_option("--status", u.statusOverride,
                   "answer every status request with this value (0..255)")
        ->check(CLI::Range(0, 255));
    app.add_flag("--silent", u.silent, "hear and log, answer nothing");
    app.add_option("--write-busy-ms", u.writeBusyMs,
                   "status 2 for this long after a write acknowledgement");
    AddChoice(app, "--ack-fields", u.ackFields,
              {{"echo", AckFields::Echo},
               {"next", AckFields::NextAndDone},
               {"first", AckFields::FirstChunk},
               {"zero", AckFields::Zeros}},
              "qLba and qCount of a write acknowledgement: echo (the chunk's), next (the "
              "address after the chunk and the units written so far), first (the write's "
              "first chunk, always) or zero",
              "FIELDS");
    AddChoice(app, "--serve", u.serve, {{"restart", Serve::Restart}, {"queue", Serve::Queue}},
              "an access request heard while a read streams: restart (it supersedes the read; "
              "the default) or queue (each request is served whole, in arrival order, each "
              "with its own stream)",
              "ORDER");
}

void AddFaultOptions(CLI::App &app, Raw &raw)
{
    app.add_option("--seed", raw.f.seed, "seed of the fault decisions");
    for (size_t i = 0; i < kFaultKinds; ++i) {
        const std::string name = kFaultOptions[i].name;
        app.add_option(
               "--" + name, raw.faults[i],
               name +
                   " datagrams: [in:]KIND=PROB or [in:]KIND@N,N (ordinals, 1-based); KIND is "
                   "data, response, status, announcement or all; in: for datagrams from the host")
            ->type_name("SPEC");
    }
    app.add_option("--reorder-window", raw.f.reorderWindow,
                   "a reordered datagram goes out behind up to this "
                   "many later ones");
    app.add_option("--delay-ms", raw.f.delayMs, "hold-back of a delayed datagram");
    app.add_option("--silence-ms", raw.f.silenceMs, "length of a silence");
    app.add_option("--reboot-ms", raw.f.rebootMs, "silence after a reboot");
}

// Builds the unit list and applies the list options; false on a bad option value.
bool Finish(Raw &raw, RunOptions *out, std::string *error)
{
    for (const std::string &s : raw.badRanges) {
        BadRange b;
        if (!ParseBadRange(s, &b)) {
            *error = "bad --bad-range " + s;
            return false;
        }
        raw.unit.badRanges.push_back(b);
    }
    if (!raw.summary.empty()) {
        raw.unit.summary.clear();
    }
    for (const std::string &s : raw.summary) {
        SummaryEntry e;
        if (!ParseSummary(s, &e)) {
            *error = "bad --summary " + s;
            return false;
        }
        raw.unit.summary.push_back(e);
    }
    for (size_t i = 0; i < kFaultKinds; ++i) {
        for (const std::string &s : raw.faults[i]) {
            if (!ParseFault(s, &raw.f, kFaultOptions[i].rule)) {
                *error = std::string("bad --") + kFaultOptions[i].name + " " + s;
                return false;
            }
        }
    }
    raw.unit.faults = raw.f;
    const int n = raw.addrs.empty() ? raw.units : static_cast<int>(raw.addrs.size());
    for (int i = 0; i < n; ++i) {
        UnitConfig c = raw.unit;
        c.address = raw.addrs.empty() ? "127.0.0." + std::to_string(2 + i)
                                      : raw.addrs[static_cast<size_t>(i)];
        c.dwZek = raw.unit.dwZek + static_cast<uint32_t>(i);
        c.dwKivTerminal = raw.unit.dwKivTerminal + static_cast<uint32_t>(i);
        out->sim.units.push_back(c);
    }
    return true;
}

} // namespace

int ParseCommandLine(int argc, const char *const *argv, RunOptions *out)
{
    CLI::App app{"kivsim: simulated KIV units on 127.0.0.2 and up, port 52293, for tests and hosts "
                 "without hardware. Prints its statistics on exit."};
    app.set_version_flag("--version", std::string("kivsim ") + KIVAPI_VERSION_TEXT);
    Raw raw;
    auto *units = app.add_option("--units", raw.units, "number of units, at 127.0.0.2 and up")
                      ->check(CLI::Range(1, 250));
    app.add_option("--addr", raw.addrs,
                   "address of a unit (repeatable); 127.0.0.0/8 unless --allow-any")
        ->excludes(units);
    AddRecordOptions(app, raw.unit);
    AddImageOptions(app, raw.unit, raw);
    AddBehaviourOptions(app, raw.unit);
    AddFaultOptions(app, raw);
    app.add_flag("--allow-any", out->sim.allowAny,
                 "answer requesters outside 127.0.0.0/8 and allow unit "
                 "addresses outside it");
    app.add_option("--announce-every", out->sim.announceEveryMs,
                   "announce to every host heard from, every MS "
                   "milliseconds")
        ->type_name("MS");
    app.add_option(
           "--stray-every", out->sim.strayEveryMs,
           "every MS milliseconds send each host heard from a stray datagram, in turn: firmware "
           "service, type 11, wrong source port, bad signature, data from a foreign unit address")
        ->type_name("MS");
    app.add_option("--stray-from", out->sim.strayForeignAddr,
                   "source address of the foreign-unit strays");
    app.add_option("--duration", out->durationS, "run for S seconds; 0: until SIGINT or SIGTERM")
        ->type_name("S");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    std::string error;
    if (!Finish(raw, out, &error)) {
        std::fprintf(stderr, "kivsim: %s\n", error.c_str());
        return 2;
    }
    // The in-process safety bound does not apply to a program that the user stops.
    out->sim.maxRunMs = out->durationS > 0 ? static_cast<int64_t>(out->durationS * 1000) + 1000 : 0;
    return -1;
}

} // namespace kivsim
