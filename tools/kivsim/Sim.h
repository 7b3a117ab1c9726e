// SPDX-License-Identifier: Apache-2.0
// kivsim: simulated KIV units for tests, benchmarks, the demo and host
// developers without hardware. One Simulator is one or more units, each with
// its own 127.0.0.x address, its own image and its own faults.
//
// The simulator shares only the wire records with the library (Protocol.h),
// never its engine or queue: a unit built on the code it tests would agree
// with its bugs.
#pragma once

#include "Protocol.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivsim
{

// ---------------------------------------------------------------- images

// Every byte of the synthetic image is a function of its LBA and its offset
// within the 512-byte unit, so a multi-terabyte unit costs no memory and any
// read can be verified by the reader.
uint8_t PatternByte(int64_t lba, int offset);
// Fills `count` units from `lba` on. unitSize 512: the pattern units; unitSize
// 1: the byte-addressed space, whose byte at address a is
// PatternByte(a / 512, a % 512).
void FillPattern(int64_t lba, int64_t count, int unitSize, uint8_t *out);

// A run of units that fails: a read touching it ends with `code`, and its
// units carry `unitStatus` in abUnitStatus; a write chunk touching it is not
// stored and is answered with `code`.
struct BadRange {
    int64_t firstLba = 0;
    int64_t count = 0;
    uint16_t code = 1;
    uint8_t unitStatus = 0xE0;
    int unitSize = 512; // the address space it lies in (512 or 1)
};

struct SummaryEntry {
    uint8_t bType = 0;
    int64_t qValue = 0;
};

// What a write acknowledgement carries in qLba and qCount. The fields of an
// access result are the unit's own; units differ in what they put there.
enum class AckFields {
    Echo,        // the chunk's qLba and qCount
    NextAndDone, // the address after the chunk, and the units of the write done so far
    FirstChunk,  // always the first chunk of the write
    Zeros,       // both 0
};

// What a unit does with an access request that comes while it streams a read.
enum class Serve {
    Restart, // the new request supersedes the read: the unit starts over from its qLba
    Queue,   // each request is served whole, in arrival order, each with its own stream
};

// ---------------------------------------------------------------- faults

// Datagram kinds, per direction.
//   unit to host: Data = StrmPktCmd_Data, Response = access / summary map /
//     cancel results, Status = status answers, Announcement = type 2.
//   host to unit: Data = access requests carrying write data, Response =
//     other access requests and cancels, Status = status requests,
//     Announcement = DiscoverService.
enum class Kind : int { Data = 0, Response = 1, Status = 2, Announcement = 3 };
constexpr int kKindCount = 4;

// When a fault hits a datagram: by chance, and/or at given ordinal numbers
// (1-based, counted per unit, direction and kind), at most `limit` times.
struct FaultRule {
    double probability = 0.0;
    std::vector<int64_t> at;
    int64_t limit = -1; // -1: no limit
    bool Active() const { return probability > 0.0 || !at.empty(); }
};

struct KindFaults {
    FaultRule drop;
    FaultRule duplicate; // sent (or handled) twice
    FaultRule reorder;   // held back behind up to reorderWindow later datagrams
    FaultRule delay;     // held back for delayMs
    FaultRule silence;   // the unit falls silent for silenceMs; this datagram is lost
    FaultRule reboot;    // the unit forgets its request (and is silent for rebootMs)
};

struct Faults {
    uint64_t seed = 1;
    std::array<KindFaults, kKindCount> toHost{};   // indexed by Kind
    std::array<KindFaults, kKindCount> fromHost{}; // indexed by Kind
    int reorderWindow = 4;
    int delayMs = 50;
    int silenceMs = 10000;
    int rebootMs = 0;

    KindFaults &To(Kind k) { return toHost[static_cast<int>(k)]; }
    KindFaults &From(Kind k) { return fromHost[static_cast<int>(k)]; }
};

// ---------------------------------------------------------------- units

struct UnitConfig {
    std::string address = "127.0.0.2";

    // KivInfo record. A text as long as its field or longer fills the field
    // without a terminator (for tests of unterminated texts).
    std::string kivStr1 = "KIVSIM";
    std::string kivStr2 = "Simulated KIV unit";
    std::string sourceStr1 = "kivsim";
    std::string sourceStr2 = "pattern image";
    uint16_t wM1 = 1;
    uint8_t bM2 = 0;
    uint8_t bM3 = 0;
    uint16_t wKivVersion = 0x0100;
    uint32_t dwZek = 0x5A10;
    uint32_t dwKivTerminal = 1;
    std::array<uint8_t, 8> abUnitData{};
    // When not empty, sent as the whole announcement datagram instead of the
    // one built from the fields above (short, long or odd announcements).
    std::vector<uint8_t> announcementOverride;

    // Image of 512-byte units: the pattern, or a file (read-only; writes go
    // to an overlay that ReadImage shows).
    int64_t patternUnits = 1 << 20; // 512 MiB
    std::string imageFile;
    // Byte-addressed space for wUnitSize 1.
    int64_t unitSize1Bytes = 1 << 20;

    std::vector<BadRange> badRanges;
    uint16_t outOfRangeResult = 33; // a read or write beyond the image
    uint16_t malformedResult = 22;  // unknown unit size, data shorter than qCount
    std::vector<SummaryEntry> summary = {{1, 100}, {2, 50}};
    uint8_t summaryTerminatorType = 0;
    uint16_t summaryResult = 0;

    // Stream rate in bytes of datagrams per second; 0: as fast as the socket
    // takes them. Data go out in bursts of `burstDatagrams`.
    int64_t rateBytesPerSec = 0;
    int burstDatagrams = 64;

    int statusOverride = -1; // 0..255: every status request gets this answer
    bool silent = false;     // hears and logs, answers nothing
    int writeBusyMs = 2000;  // status 2 for this long after a write acknowledgement
    AckFields ackFields = AckFields::Echo;
    Serve serve = Serve::Restart;
    // A hostile unit: a read never ends, the unit streams on past the units
    // asked for to the end of its image (a large patternUnits makes that
    // practically endless; maxRunMs still bounds it).
    bool streamPastEnd = false;

    Faults faults;
};

// The usual unit number i (0-based): address 127.0.0.(2+i), own terminal
// number and texts.
UnitConfig DefaultUnit(int index);

struct SimConfig {
    std::vector<UnitConfig> units;
    bool allowAny = false;       // answer requesters outside 127.0.0.0/8
    bool listenBroadcast = true; // the shared listener on port 52293 hears DiscoverService
    int announceEveryMs = 0;     // announce to every host heard from; 0: never
    // Every strayEveryMs each unit sends every host heard from one stray
    // datagram, in turn: firmware service, type 11, wrong source port, bad
    // signature, data from strayForeignAddr. 0: never.
    int strayEveryMs = 0;
    std::string strayForeignAddr = "127.0.0.250";
    int64_t maxRunMs = 600000; // safety bound: the units stop sending after this
};

// ---------------------------------------------------------------- inspection

struct Endpoint {
    std::string addr;
    uint16_t port = 0;
};

// One datagram a unit received, in arrival order.
struct RequestRecord {
    uint64_t seq = 0;   // arrival order across all units of the simulator
    int64_t timeMs = 0; // monotonic milliseconds since Start
    Endpoint from;
    int length = 0;   // datagram length as received
    uint8_t type = 0; // byte 4
    uint8_t bCmd = 0; // stream-driver fields, 0 for other types
    uint8_t bAccess = 0;
    uint16_t wFlags = 0;
    int64_t qLba = 0;
    int64_t qCount = 0;
    uint16_t wUnitSize = 0;
    bool dropped = false; // refused (requester rule) or lost to a fault
};

struct UnitStats {
    uint64_t received = 0;
    uint64_t refused = 0; // requesters outside 127.0.0.0/8
    uint64_t sent = 0;
    uint64_t dataSent = 0;
    uint64_t dropped = 0; // both directions
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delayed = 0;
    uint64_t silences = 0;
    uint64_t reboots = 0;
    uint64_t requestsServed = 0; // access, status, cancel and discovery answered
    uint64_t accessRequests = 0; // access requests heard (queued ones included)
    uint64_t bytesWritten = 0;   // write data stored
    uint64_t bytesRead = 0;      // read data sent

    UnitStats &operator+=(const UnitStats &o);
};

// ---------------------------------------------------------------- simulator

class Simulator
{
  public:
    explicit Simulator(SimConfig config);
    ~Simulator(); // stops
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Opens the sockets and starts the threads; false (and *error) when a
    // unit address is not in 127.0.0.0/8 (without allowAny) or cannot be bound.
    bool Start(std::string *error = nullptr);
    void Stop(); // joins every thread; idempotent
    bool Running() const;

    int UnitCount() const;
    std::string UnitAddress(int unit) const;
    const UnitConfig &Config(int unit) const;

    std::vector<RequestRecord> Requests(int unit) const;
    void ClearRequests(int unit);
    // Waits until the unit has logged at least n datagrams; false on timeout.
    bool WaitForRequests(int unit, size_t n, int timeoutMs) const;
    UnitStats Stats(int unit) const;
    UnitStats TotalStats() const;
    std::string StatsText() const; // one line per unit and a total

    // The unit's image as a reader would see it now (writes included).
    std::vector<uint8_t> ReadImage(int unit, int64_t lba, int64_t count, int unitSize = 512) const;
    // Last host that sent the unit anything, if any.
    std::optional<Endpoint> LastHost(int unit) const;

    // Behaviour at run time.
    void SetSilent(int unit, bool silent);
    void SetStatusOverride(int unit, int status); // -1: normal
    void SetFaults(int unit, const Faults &faults);
    void SilenceFor(int unit, int ms);
    void Reboot(int unit); // forget the request in hand

    // Provocations; each is one datagram to `to`, which must be in
    // 127.0.0.0/8. False when it could not be sent.
    bool Announce(int unit, const Endpoint &to);
    bool AnnounceToKnownHosts(int unit);
    // `plain` is scrambled with its Key before it goes out.
    bool SendFwService(int unit, const Endpoint &to, const kiv::FwServicePkt &plain);
    bool SendType11(int unit, const Endpoint &to);
    // A status answer (or `bytes`) from the unit's address but port 52294.
    bool SendFromWrongPort(int unit, const Endpoint &to, std::vector<uint8_t> bytes = {});
    // A status answer whose byte 0 is 3.
    bool SendBadSignature(int unit, const Endpoint &to);
    // A stream-driver datagram (or `bytes`) from a 127.x address that is not
    // this unit's, port 52293.
    bool SendForeignStrmDrv(const std::string &fromAddr, const Endpoint &to,
                            std::vector<uint8_t> bytes = {});
    // Any bytes from any 127.x address and port.
    bool SendRaw(const Endpoint &from, const Endpoint &to, const std::vector<uint8_t> &bytes);

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

// True when a unit may answer this requester (IPv4 address in host order).
bool RequesterAllowed(uint32_t addrHostOrder, bool allowAny);

} // namespace kivsim
