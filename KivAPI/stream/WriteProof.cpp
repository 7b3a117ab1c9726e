// SPDX-License-Identifier: Apache-2.0
// The rules by which a write's acknowledgements prove its chunks stored.
#include "stream/WriteProof.h"

#include "stream/Addresses.h"
#include "stream/Policy.h"

#include <algorithm>
#include <cstddef>

namespace
{

uint64_t Offset(int64_t qLba, int64_t qFrom)
{
    return static_cast<uint64_t>(qLba) - static_cast<uint64_t>(qFrom);
}

} // namespace

WriteProof::WriteProof()
{
    // Reserved once, so that no datagram allocates.
    m_Unproven.reserve(KIV_UNPROVED_RUNS_MAX);
    m_Past.reserve(kPastWrites);
}

void WriteProof::ForgetForm()
{
    m_Echo = {};
    m_Next = {};
    m_Fields = Fields::Unknown;
}

// Late answers of another unit never pass the sender check; those of this
// one from before it was selected again are taken to be gone.
void WriteProof::ForgetUnit()
{
    ForgetForm();
    m_Past.clear();
    m_nLateWindowUs = 0;
}

void WriteProof::EndWrite(int64_t qEndLba, int64_t nNowUs)
{
    if (!m_bWriting)
        return;
    m_bWriting = false;
    KeepPast(PastWrite{m_qFirstLba, qEndLba, m_nChunkUnits, m_nWriteStartUs, nNowUs});
}

void WriteProof::KeepPast(const PastWrite &w)
{
    const int64_t nForgetBeforeUs = w.nEndUs - policy::kAckLateWindowMaxMs * 1000;
    std::erase_if(m_Past,
                  [nForgetBeforeUs](const PastWrite &p) { return p.nEndUs < nForgetBeforeUs; });
    for (PastWrite &p : m_Past) {
        const bool bTouches =
            p.nChunkUnits == w.nChunkUnits && p.qFirstLba <= w.qEndLba && w.qFirstLba <= p.qEndLba;
        if (bTouches) {
            p.qFirstLba = std::min(p.qFirstLba, w.qFirstLba);
            p.qEndLba = std::max(p.qEndLba, w.qEndLba);
            p.nStartUs = std::min(p.nStartUs, w.nStartUs);
            p.nEndUs = w.nEndUs;
            return;
        }
    }
    if (m_Past.size() >= kPastWrites)
        m_Past.erase(m_Past.begin()); // the oldest
    m_Past.push_back(w);
}

void WriteProof::BeginWrite(int64_t qFirstLba, int64_t nChunkUnits, int64_t nNowUs)
{
    EndWrite(m_qWriteEndLba, nNowUs); // one replaced or cancelled: as far as it got
    m_bWriting = true;
    m_nWriteStartUs = nNowUs;
    m_qWriteEndLba = qFirstLba;
    m_qFirstLba = qFirstLba;
    m_nChunkUnits = nChunkUnits;
    m_Unproven.clear();
    m_nRecent = 0;
    m_bHasTaken = false;
    m_bHasConstant = false;
}

bool WriteProof::Echoes(const kiv::StrmDrvPkt &a, int64_t qLba, int64_t qCount) const
{
    return a.qLba == qLba && a.qCount == qCount;
}

bool WriteProof::NamesNext(const kiv::StrmDrvPkt &a, int64_t qLba, int64_t qCount) const
{
    const int64_t qNext = AddWrapping(qLba, qCount);
    return a.qLba == qNext && static_cast<uint64_t>(a.qCount) == Offset(qNext, m_qFirstLba);
}

// Whether the answer is the one a unit of the given form gave for a chunk of
// this write from chunk nFrom up to, not including, the chunk in flight: a
// duplicate, or the second answer to a chunk that went out twice.
bool WriteProof::NamesEarlierChunk(const kiv::StrmDrvPkt &a, int64_t qLba, Fields form,
                                   uint64_t nFrom) const
{
    if (m_nChunkUnits <= 0)
        return false;
    const auto c = static_cast<uint64_t>(m_nChunkUnits);
    const uint64_t inFlight = Offset(qLba, m_qFirstLba);
    const uint64_t named = Offset(a.qLba, m_qFirstLba);
    if (named % c != 0)
        return false;
    if (form == Fields::Echoed)
        return static_cast<uint64_t>(a.qCount) == c && named >= nFrom * c && named < inFlight;
    return static_cast<uint64_t>(a.qCount) == named && named >= (nFrom + 1) * c &&
           named <= inFlight;
}

// The first chunk proves nothing: a unit that always names it matches there
// by chance. Nor does the second chunk's echo when it is also the first
// chunk's "next" answer (both name the second chunk's address and count): a
// copy of that answer would fake it. From the third chunk on, an echo is no
// other unit's answer and no copy of an earlier one; nor is a "next" answer
// from the second chunk on. Nor does an answer the same as the one taken for
// the chunk before: a unit that always names one chunk (the first chunk of
// a write whose first datagram it never heard) matches at that chunk.
void WriteProof::Learn(int64_t qLba, int64_t qCount)
{
    if (qLba == m_qFirstLba)
        return;
    if (!m_bEchoMatch && !m_bNextMatch)
        return; // the cheap test first: the rest scans the earlier writes
    if (m_bHasTaken && m_qJudgedLba == m_qTakenLba && m_qJudgedCount == m_qTakenCount)
        return;
    // Where an earlier write's late answer would have these fields, they
    // show nothing of this unit, however late answers were seen to come: a
    // form once taken for proven stands for every later write.
    if (RecentlyWritten(qLba, qCount, m_nNowUs, policy::kAckLateWindowMaxMs * 1000))
        return;
    auto add = [qLba](Evidence &e) {
        if (e.nChunks == 0 || e.qLastLba != qLba) {
            ++e.nChunks;
            e.qLastLba = qLba;
        }
    };
    if (m_bEchoMatch && static_cast<uint64_t>(qCount) != Offset(qLba, m_qFirstLba))
        add(m_Echo);
    if (m_bNextMatch)
        add(m_Next);
    Settle(qLba);
}

// A form is proven by enough answers of it and none of the other; a unit
// that showed both proves nothing. Runs taken on trust whose answers had the
// proven form are proven with it.
void WriteProof::Settle(int64_t qLba)
{
    Fields f = Fields::Unknown;
    if (m_Echo.nChunks >= policy::kAckEvidenceNeeded && m_Next.nChunks == 0)
        f = Fields::Echoed;
    else if (m_Next.nChunks >= policy::kAckEvidenceNeeded && m_Echo.nChunks == 0)
        f = Fields::Next;
    if (f != Fields::Unknown && f != m_Fields) {
        const bool bEcho = f == Fields::Echoed;
        std::erase_if(m_Unproven, [this, bEcho](const Run &r) {
            return (bEcho ? r.bEchoed : r.bNext) &&
                   !RecentlyWritten(r.qLba, r.qCount, m_nNowUs, m_nLateWindowUs);
        });
        for (size_t i = 0; i < std::min(m_nRecent, kRecentAnswers); ++i)
            ProveWith(m_aRecent[i], f, qLba);
    }
    m_Fields = f;
}

const WriteProof::PastWrite *WriteProof::PastWriteNamed(const kiv::StrmDrvPkt &a, Fields form) const
{
    for (const PastWrite &p : m_Past) {
        const int64_t qLba = form == Fields::Next ? AddWrapping(a.qLba, -p.nChunkUnits) : a.qLba;
        const uint64_t from = Offset(qLba, p.qFirstLba);
        if (from < Offset(p.qEndLba, p.qFirstLba) &&
            from % static_cast<uint64_t>(p.nChunkUnits) == 0)
            return &p;
    }
    return nullptr;
}

// An answer that names a chunk of an earlier write came this long after
// that write began, at most.
void WriteProof::LearnLateness(const kiv::StrmDrvPkt &a, int64_t nNowUs)
{
    const PastWrite *p = m_Fields != Fields::Unknown ? PastWriteNamed(a, m_Fields) : nullptr;
    if (m_Fields == Fields::Unknown) {
        p = PastWriteNamed(a, Fields::Echoed);
        if (p == nullptr)
            p = PastWriteNamed(a, Fields::Next);
    }
    if (p == nullptr)
        return;
    const int64_t window = 2 * (nNowUs - p->nStartUs);
    m_nLateWindowUs =
        std::min(std::max(m_nLateWindowUs, window), policy::kAckLateWindowMaxMs * 1000);
}

bool WriteProof::RecentlyWritten(int64_t qLba, int64_t qCount, int64_t nNowUs,
                                 int64_t nWindowUs) const
{
    if (nWindowUs == 0)
        return false;
    for (const PastWrite &p : m_Past) {
        if (p.nChunkUnits != m_nChunkUnits || nNowUs - p.nEndUs > nWindowUs)
            continue;
        const uint64_t from = Offset(qLba, p.qFirstLba);
        const uint64_t span = Offset(p.qEndLba, p.qFirstLba);
        if (from < span || Offset(p.qFirstLba, qLba) < static_cast<uint64_t>(qCount))
            return true;
    }
    return false;
}

// An answer while no operation is in progress came late, from some earlier
// request; how late, its fields may not tell.
void WriteProof::NoteStray()
{
    m_nLateWindowUs = policy::kAckLateWindowMaxMs * 1000;
}

WriteProof::Verdict WriteProof::Judge(const kiv::StrmDrvPkt &answer, int64_t qLba, int64_t qCount,
                                      uint32_t nSends, int64_t nNowUs)
{
    m_nNowUs = nNowUs;
    m_qWriteEndLba = AddWrapping(qLba, qCount);
    m_bEchoMatch = Echoes(answer, qLba, qCount);
    m_bNextMatch = NamesNext(answer, qLba, qCount);
    m_qJudgedLba = answer.qLba;
    m_qJudgedCount = answer.qCount;
    // An answer that names another chunk of an earlier write came late.
    if (!m_bEchoMatch && !m_bNextMatch)
        LearnLateness(answer, nNowUs);
    Learn(qLba, qCount);
    if ((m_Fields == Fields::Echoed && m_bEchoMatch) ||
        (m_Fields == Fields::Next && m_bNextMatch)) {
        // A late answer of an earlier write to the same place has these
        // fields too: where answers were seen to come that late, the chunk
        // is taken on trust.
        return RecentlyWritten(qLba, qCount, nNowUs, m_nLateWindowUs) ? Verdict::Trusted
                                                                      : Verdict::Proves;
    }
    // A refusal is never set aside: at worst it fails a write that was good.
    if (answer.wResult != 0)
        return Verdict::Trusted;
    if (m_Fields == Fields::Unknown) {
        m_aRecent[m_nRecent++ % kRecentAnswers] = answer;
        // Whatever the unit's form, these are answers to earlier chunks: the
        // second chunk's echo and the first chunk's "next" answer from the
        // third chunk on, and any later chunk's either way. The first chunk's
        // echo is not among them: a unit that always names the first chunk
        // answers so for every chunk.
        // A unit that put the same fields in an answer the write had to take
        // after all (say, the first chunk of a write whose first datagram it
        // never heard) keeps doing so: such answers are taken at once.
        const bool bEarlier = NamesEarlierChunk(answer, qLba, Fields::Echoed, 1) ||
                              NamesEarlierChunk(answer, qLba, Fields::Next, 1);
        const bool bConstant =
            m_bHasConstant && answer.qLba == m_qConstantLba && answer.qCount == m_qConstantCount;
        if (!bEarlier || bConstant)
            return Verdict::Trusted;
        if (nSends < policy::kAckSendsBeforeDoubt)
            return Verdict::Stale;
        m_bHasConstant = true;
        m_qConstantLba = answer.qLba;
        m_qConstantCount = answer.qCount;
        return Verdict::Trusted;
    }
    const bool bEarlier = NamesEarlierChunk(answer, qLba, m_Fields, 0);
    if (bEarlier)
        ProveWith(answer, m_Fields, qLba);
    else
        m_nLateWindowUs =
            policy::kAckLateWindowMaxMs * 1000; // it names nothing of this write: late
    // An earlier chunk's answer, another operation's late answer, or a unit
    // that no longer fills its fields as it did. Once the chunk went out
    // several times without its own answer, the unit's answers are no longer
    // taken to show their chunk, so that the write cannot stall.
    if (nSends < policy::kAckSendsBeforeDoubt)
        return Verdict::Stale;
    ForgetForm();
    return Verdict::Trusted;
}

void WriteProof::Take(Verdict verdict, int64_t qLba, int64_t qCount)
{
    m_bHasTaken = true;
    m_qTakenLba = m_qJudgedLba;
    m_qTakenCount = m_qJudgedCount;
    if (verdict == Verdict::Trusted)
        Remember(Run{qLba, qCount, m_bEchoMatch, m_bNextMatch});
}

// A successful answer of the unit's form names the chunk it answers; what
// it names before the chunk in flight is stored.
void WriteProof::ProveWith(const kiv::StrmDrvPkt &a, Fields form, int64_t qInFlight)
{
    // Only an answer in that form to a whole chunk of this write: another
    // write's may name any place.
    if (a.wResult != 0 || !NamesEarlierChunk(a, qInFlight, form, 0))
        return;
    if (form == Fields::Echoed)
        ProveNamed(a.qLba, m_nChunkUnits, qInFlight);
    else if (form == Fields::Next)
        ProveNamed(AddWrapping(a.qLba, -m_nChunkUnits), m_nChunkUnits, qInFlight);
}

// Not where an earlier write's late answer would name the same chunk.
void WriteProof::ProveNamed(int64_t qLba, int64_t qCount, int64_t qInFlight)
{
    const uint64_t from = Offset(qLba, m_qFirstLba);
    const uint64_t inFlight = Offset(qInFlight, m_qFirstLba);
    if (from < inFlight && static_cast<uint64_t>(qCount) <= inFlight - from &&
        !RecentlyWritten(qLba, qCount, m_nNowUs, m_nLateWindowUs))
        Prove(qLba, qCount);
}

// Takes [qLba, qLba + qCount) out of the runs. A run split in two needs room
// for one more; without it the run stays whole, which proves less, not more.
void WriteProof::Prove(int64_t qLba, int64_t qCount)
{
    const uint64_t lo = Offset(qLba, m_qFirstLba);
    const uint64_t hi = lo + static_cast<uint64_t>(qCount);
    for (size_t i = 0; i < m_Unproven.size(); ++i) {
        Run &r = m_Unproven[i];
        const uint64_t rlo = Offset(r.qLba, m_qFirstLba);
        const uint64_t rhi = rlo + static_cast<uint64_t>(r.qCount);
        if (hi <= rlo || rhi <= lo)
            continue;
        if (lo <= rlo && rhi <= hi) {
            m_Unproven.erase(m_Unproven.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
        if (lo <= rlo) { // the front of the run
            r.qCount = static_cast<int64_t>(rhi - hi);
            r.qLba = AddWrapping(m_qFirstLba, static_cast<int64_t>(hi));
        } else if (rhi <= hi) { // its back
            r.qCount = static_cast<int64_t>(lo - rlo);
        } else if (m_Unproven.size() < static_cast<size_t>(KIV_UNPROVED_RUNS_MAX)) {
            Run back = r;
            back.qLba = AddWrapping(m_qFirstLba, static_cast<int64_t>(hi));
            back.qCount = static_cast<int64_t>(rhi - hi);
            r.qCount = static_cast<int64_t>(lo - rlo);
            m_Unproven.insert(m_Unproven.begin() + static_cast<std::ptrdiff_t>(i) + 1, back);
        }
        return;
    }
}

// Chunks come in address order. Past the cap, the last run grows to cover
// everything up to the newest one: more than was unproven, never less.
void WriteProof::Remember(const Run &run)
{
    if (!m_Unproven.empty()) {
        Run &last = m_Unproven.back();
        const bool bAdjacent = AddWrapping(last.qLba, last.qCount) == run.qLba;
        if (bAdjacent && last.bEchoed == run.bEchoed && last.bNext == run.bNext) {
            last.qCount = AddWrapping(last.qCount, run.qCount);
            return;
        }
        if (m_Unproven.size() >= static_cast<size_t>(KIV_UNPROVED_RUNS_MAX)) {
            last.qCount =
                static_cast<int64_t>(Offset(AddWrapping(run.qLba, run.qCount), last.qLba));
            last.bEchoed = false;
            last.bNext = false;
            return;
        }
    }
    m_Unproven.push_back(run);
}
