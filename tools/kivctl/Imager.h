// SPDX-License-Identifier: Apache-2.0
// Reads every unit of a run that the map does not list as finished, into a
// file and/or a hash, keeping the map up to date. A piece that the unit
// fails without naming its bad units (by their unit status) is narrowed
// down by halves until the failing units are found, so that one bad unit
// costs a handful of requests and never the rest of the run.
#pragma once

#include "KivAPI.h"
#include "Operation.h"
#include "RangeMap.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kivctl
{

class Progress;
class StreamHash;
namespace os
{
class File;
}

struct ImageSpec {
    int64_t lba = 0;   // of the run's first unit
    int64_t count = 0; // units
    int unitSize = 512;
};

struct ReadOutcome {
    enum class End { Done, Interrupted, Stalled, TooManyBad };
    End end = End::Done;
    int64_t stoppedAtLba = -1;   // where an interrupted or stalled read was
    int32_t firstErrorCode = -1; // first result other than success
    int64_t firstBadLba = -1;    // lowest unit found bad
    int firstBadStatus = 0;      // its unit status (0: found by narrowing down)
};

// Where a block of `blockUnits` units from `blockLba` lies in a read of
// `readCount` units from `readLba`: *rel, its first unit's place relative to
// the read's first, and [*from, *to), the part of the read it covers. False
// when it covers none of it, also when its place is beyond any 64-bit number.
bool PlaceInRead(int64_t blockLba, int64_t blockUnits, int64_t readLba, int64_t readCount,
                 int64_t *rel, int64_t *from, int64_t *to);

class Imager
{
  public:
    Imager(OperationRunner &runner, const ImageSpec &image, RangeMap &map)
        : m_runner(runner), m_spec(image), m_map(map), m_pending(image.count, kFinished)
    {
    }

    // `name` names the file in messages.
    void SetFile(os::File *file, const std::string &name)
    {
        m_file = file;
        m_fileName = name;
    }
    void SetHash(StreamHash *hash) { m_hash = hash; }
    void SetProgress(Progress *progress) { m_progress = progress; }
    // Called after each block (force false) to keep the map file current.
    void SetMapSaver(std::function<void(bool force)> save) { m_save = std::move(save); }

    ReadOutcome Run();

    // The most one request asks for. The unit streams as fast as it can and
    // nothing slows it down, so a host that stores more slowly falls behind
    // and the library's queue grows; each request is drained before the
    // next one starts, which keeps the queue below this much.
    static constexpr int64_t kMaxRequestBytes = 16 << 20;

    // Bad units found by narrowing down after which the read gives up: a unit
    // that fails every request would otherwise cost one request per unit.
    static constexpr int64_t kMaxNarrowedBad = 4096;

  private:
    struct Piece {
        int64_t first, end; // [first, end) in units of the run
        bool narrowing;     // a half of a piece that failed
    };
    // False when the read must stop (outcome set).
    bool ReadPiece(Piece piece, std::vector<Piece> *stack);
    void OnBlock(const KivDataBlock &block);
    void StoreStatus(int64_t from, int64_t to, int64_t rel, const KivDataBlock &block);
    void MarkBad(int64_t first, int64_t count, int status);
    void NoteError(int32_t result);

    OperationRunner &m_runner;
    ImageSpec m_spec;
    RangeMap &m_map;
    RangeMap m_pending; // kNotTried: still to be received in this run
    os::File *m_file = nullptr;
    std::string m_fileName;
    StreamHash *m_hash = nullptr;
    Progress *m_progress = nullptr;
    std::function<void(bool)> m_save;
    ReadOutcome m_out;
    int64_t m_badStatusSeen = 0;
    int64_t m_narrowedBad = 0;
    int64_t m_badUnits = 0; // in the map, kept as it changes
};

} // namespace kivctl
