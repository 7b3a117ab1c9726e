// SPDX-License-Identifier: Apache-2.0
#include "LossLedger.h"

#include <algorithm>

namespace kivctl
{
namespace
{

// Holes are kept only for judging where data came from; a stream that
// leaves more than this many behind has the oldest forgotten.
constexpr size_t kHolesMax = 256;
// A request again begins a stream while the one before is still on its way;
// a few of them go on side by side at most.
constexpr size_t kEndsMax = 4;
// Losses still open to being found only late: a datagram held up longer
// than this many requests after it counts as lost and out of order.
constexpr size_t kRecentlyLostMax = 64;

// Removes `lba` from the list when it is there.
bool Take(std::vector<int64_t> *list, int64_t lba)
{
    const auto it = std::find(list->begin(), list->end(), lba);
    if (it == list->end()) {
        return false;
    }
    list->erase(it);
    return true;
}

} // namespace

void LossLedger::OwnSend(int64_t lba, bool write)
{
    JudgeAsked();
    m_recentlyLost.clear();
    m_asked = Asked{lba, Why::Own};
    m_write = write;
    m_busy = false;
    m_runStart = lba;
    m_holes.clear();
    m_ends.clear();
    m_resentChunks = 0;
    m_resentPrevChunk = false;
}

void LossLedger::Send(int64_t lba, bool newAddress)
{
    const bool busy = m_busy;
    m_busy = false;
    if (m_write) {
        if (lba != m_asked.lba) { // the next chunk
            m_resentPrevChunk = m_resentChunks > 0;
            m_resentChunks = 0;
            m_asked.lba = lba;
        } else if (!busy) {
            // Lost until a second answer shows that the first was only late.
            ++m_resentChunks;
            ++m_judged.lost;
        }
        return;
    }
    JudgeAsked();
    m_asked = Asked{lba, busy ? Why::Busy : newAddress ? Why::OutOfOrder : Why::Again};
}

void LossLedger::StaleAnswer()
{
    if (!m_write) {
        return;
    }
    // The answer to the chunk before the one in flight may come after that
    // chunk's send as well: the first answer moved the write on.
    if (m_resentChunks > 0 || m_resentPrevChunk) {
        if (m_resentChunks > 0) {
            --m_resentChunks;
        } else {
            m_resentPrevChunk = false;
        }
        --m_judged.lost;
        ++m_judged.late;
        return;
    }
    ++m_judged.outOfOrder;
}

void LossLedger::Gap(int64_t at, int64_t expected)
{
    if (m_write) {
        return;
    }
    const bool atAsked = at == m_asked.lba;
    if (m_asked.hits == 1 && m_asked.firstEnd >= 0) {
        m_asked.streamWentOn = at == m_asked.firstEnd;
        m_asked.firstEnd = -1;
    }
    // Before the first data of kivctl's request, "expected" is where an
    // earlier operation's stream ended, nothing of this one.
    const bool ours = !(atAsked && m_asked.why == Why::Own && m_asked.hits == 0);
    if (ours && m_runStart >= 0 && expected > m_runStart) {
        Seen(m_runStart, expected);
    }
    m_runStart = at;
    if (!ours) {
        ++m_asked.hits;
        return;
    }
    AddEnd(expected);
    // The library takes data only in order: a stream that skips ahead left
    // the skipped units to be asked for again, whichever stream it was.
    if (atAsked) {
        if (m_asked.hits == 0) {
            m_asked.firstInHole = InHole(at);
            m_asked.firstBehind = at < expected;
            m_asked.firstEnd = expected;
        }
        ++m_asked.hits;
    } else if (Take(&m_ends, at)) {
        // Another stream going on where it left off, interleaved with this one.
    } else if (at > expected) {
        AddHole(expected, at);
    } else if (Take(&m_recentlyLost, at)) {
        // The datagram a request was sent for came after all, behind the
        // answer to that request: it was only late.
        --m_judged.lost;
        ++m_judged.late;
    } else {
        ++m_judged.outOfOrder;
    }
}

void LossLedger::JudgeAsked()
{
    const int64_t lost = m_judged.lost;
    Judge(m_asked, &m_judged);
    if (m_judged.lost > lost && m_asked.why == Why::OutOfOrder) {
        if (m_recentlyLost.size() >= kRecentlyLostMax) {
            m_recentlyLost.erase(m_recentlyLost.begin());
        }
        m_recentlyLost.push_back(m_asked.lba);
    }
}

// A request for the first missing address gets the hole's data as its
// answer: the hole's datagrams were lost. If data at its address came twice,
// or came with the stream they belonged to going on right after them (an
// answer to a request again begins a stream of its own, behind everything
// still on its way), they were the missing datagrams themselves, only out
// of order; if its
// answer filled no hole, data of an earlier stream still on its way made the
// library ask, and nothing was lost. A request sent again after silence had
// its first answer lost, unless its data came twice or behind what was seen.
void LossLedger::Judge(const Asked &a, LossCounts *c) const
{
    switch (a.why) {
    case Why::Own:
    case Why::Busy:
        return;
    case Why::OutOfOrder:
        if (a.firstInHole && (a.hits >= 2 || a.streamWentOn)) {
            ++c->outOfOrder;
        } else if (a.hits == 1 && a.firstInHole) {
            ++c->lost;
        }
        return;
    case Why::Again:
        if (a.hits >= 2 || (a.hits == 1 && a.firstBehind && !a.firstInHole) ||
            (a.firstInHole && a.streamWentOn)) {
            ++c->late;
        } else {
            ++c->lost;
        }
        return;
    }
}

LossCounts LossLedger::Counts() const
{
    LossCounts c = m_judged;
    if (!m_write) {
        Judge(m_asked, &c);
    }
    return c;
}

bool LossLedger::InHole(int64_t lba) const
{
    return std::any_of(m_holes.begin(), m_holes.end(),
                       [lba](const Hole &h) { return h.from <= lba && lba < h.to; });
}

void LossLedger::Seen(int64_t from, int64_t to)
{
    std::vector<Hole> left;
    for (const Hole &h : m_holes) {
        if (to <= h.from || h.to <= from) {
            left.push_back(h);
            continue;
        }
        if (h.from < from) {
            left.push_back({h.from, from});
        }
        if (to < h.to) {
            left.push_back({to, h.to});
        }
    }
    m_holes = std::move(left);
}

void LossLedger::AddEnd(int64_t lba)
{
    if (std::find(m_ends.begin(), m_ends.end(), lba) != m_ends.end()) {
        return;
    }
    if (m_ends.size() >= kEndsMax) {
        m_ends.erase(m_ends.begin());
    }
    m_ends.push_back(lba);
}

void LossLedger::AddHole(int64_t from, int64_t to)
{
    if (m_holes.size() >= kHolesMax) {
        m_holes.erase(m_holes.begin());
    }
    m_holes.push_back({from, to});
}

} // namespace kivctl
