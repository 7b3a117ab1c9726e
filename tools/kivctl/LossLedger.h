// SPDX-License-Identifier: Apache-2.0
// What the trace says really happened to the datagrams of an operation,
// told apart: data lost on the way that the library asked for again,
// answers that were only late (the library asked again, and the first
// answer came after all), and data that came twice or out of order.
//
// In-order data leave nothing in the trace; only data at another address
// than the one after the last datagram do ("R=<at>(exp:<expected>)"). So
// the ledger sees each run of data by where it began and where the run
// before it ended, keeps the holes that streams skipped, and judges each
// request sent again by the data that came for it.
#pragma once

#include <cstdint>
#include <vector>

namespace kivctl
{

struct LossCounts {
    int64_t lost = 0;       // lost on the way (requests or answers) and asked for again
    int64_t late = 0;       // asked for again, but the first answer came after all
    int64_t outOfOrder = 0; // copies, and data or answers that came out of order
    bool operator==(const LossCounts &) const = default;
};

class LossLedger
{
  public:
    // kivctl's own request, the first send of an operation: never a resend.
    void OwnSend(int64_t lba, bool write);
    // Any other send of a request. `newAddress`: a request for a read's
    // first missing address, which the library sends when data come out of
    // order (or a write's next chunk); otherwise the same request again,
    // after silence, an idle status, or the recovery timer's.
    void Send(int64_t lba, bool newAddress);
    // A busy unit is sent the request again after a pause: asked for, not lost.
    void Busy() { m_busy = true; }
    // Data at `at` where the run before ended at `expected`.
    void Gap(int64_t at, int64_t expected);
    // A write's acknowledgement that the library found to answer no chunk
    // in flight: a copy, or the first answer to a chunk that was sent again.
    void StaleAnswer();

    // Requests still waiting for their data are judged by what came so far.
    LossCounts Counts() const;

  private:
    enum class Why { Own, OutOfOrder, Again, Busy };
    struct Asked {
        int64_t lba = -1;
        Why why = Why::Own;
        int hits = 0;              // data runs that began at its address since
        bool firstInHole = false;  // the first of them filled a hole
        bool firstBehind = false;  // ... or came behind where its stream was
        int64_t firstEnd = -1;     // where the stream was when the first came
        bool streamWentOn = false; // and the next data went on from there
    };
    struct Hole {
        int64_t from;
        int64_t to;
    };

    void Judge(const Asked &a, LossCounts *c) const;
    void JudgeAsked();
    bool InHole(int64_t lba) const;
    void Seen(int64_t from, int64_t to);
    void AddHole(int64_t from, int64_t to);
    void AddEnd(int64_t lba);

    LossCounts m_judged; // requests whose time has passed
    Asked m_asked;
    bool m_write = false;
    bool m_busy = false;
    int64_t m_runStart = -1; // where the current run of data began
    std::vector<Hole> m_holes;
    std::vector<int64_t> m_ends;         // where recent runs of data ended: streams that may go on
    std::vector<int64_t> m_recentlyLost; // addresses of requests judged lost, newest last
    int64_t m_resentChunks = 0;          // resends of the chunk in flight not yet shown late
    bool m_resentPrevChunk = false;      // the chunk before was sent again, no second answer yet
};

} // namespace kivctl
