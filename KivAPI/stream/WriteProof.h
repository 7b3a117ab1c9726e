// SPDX-License-Identifier: Apache-2.0
// What a write's acknowledgements prove. A unit's access result carries
// fields of its own: some units echo the chunk (its address and count), some
// name the address after it and the units done so far, others put the
// write's first chunk or zeros there. Only the first two show which chunk an
// answer is for, and only once the unit has shown, in a way one duplicated
// answer cannot fake, that it fills them so. Until then, and for units that
// never do, an answer is taken on trust for the chunk in flight, and the
// chunk is remembered as not proven: a duplicated or late answer may have
// stood in for the answer to a chunk that never arrived.
#pragma once

#include "KivTracePhrases.h"
#include "protocol/Protocol.h"

#include <cstdint>
#include <vector>

class WriteProof
{
  public:
    enum class Fields : uint8_t { Unknown, Echoed, Next };
    // What to do with an answer, given the chunk in flight.
    enum class Verdict : uint8_t {
        Proves,  // the answer names the chunk in flight, as this unit always does
        Trusted, // it may be for the chunk in flight; nothing shows whether it is
        Stale,   // it is not for the chunk in flight: it must not move the write on
    };
    struct Run {
        int64_t qLba;
        int64_t qCount;
        bool bEchoed; // the answer taken for it named it as an echoing unit would
        bool bNext;   // ... as a unit that names the next address would
    };

    WriteProof();

    // A unit was selected: what its answers show, and its past writes, are
    // learnt anew.
    void ForgetUnit();
    // The form its answers were taken to have is in doubt.
    void ForgetForm();
    // A write begins at qFirstLba, in chunks of nChunkUnits units; the one
    // before it, if any, has ended.
    void BeginWrite(int64_t qFirstLba, int64_t nChunkUnits, int64_t nNowUs);
    // The write's last chunk (ending before qEndLba) was answered.
    void EndWrite(int64_t qEndLba, int64_t nNowUs);
    // Judges an answer to the chunk in flight (qLba, qCount), which has gone
    // out nSends times; learns from it what the unit's fields are.
    Verdict Judge(const kiv::StrmDrvPkt &answer, int64_t qLba, int64_t qCount, uint32_t nSends,
                  int64_t nNowUs);
    // An answer that came while no operation was in progress: answers are
    // known to come late.
    void NoteStray();
    // The answer judged last was taken for the chunk in flight.
    void Take(Verdict verdict, int64_t qLba, int64_t qCount);

    // The unit's answers show which chunk they are for: a chunk sent again
    // may be answered twice without harm.
    bool Identifies() const { return m_Fields != Fields::Unknown; }
    // The runs of this write taken on trust, in address order.
    const std::vector<Run> &Unproven() const { return m_Unproven; }

  private:
    bool Echoes(const kiv::StrmDrvPkt &a, int64_t qLba, int64_t qCount) const;
    bool NamesNext(const kiv::StrmDrvPkt &a, int64_t qLba, int64_t qCount) const;
    bool NamesEarlierChunk(const kiv::StrmDrvPkt &a, int64_t qLba, Fields form,
                           uint64_t nFrom) const;
    void Learn(int64_t qLba, int64_t qCount);
    void Settle(int64_t qLba);
    void Remember(const Run &run);
    // A later answer of the proven form names an earlier chunk: the unit
    // stored it. qInFlight: the chunk in flight's address.
    void ProveNamed(int64_t qLba, int64_t qCount, int64_t qInFlight);
    void ProveWith(const kiv::StrmDrvPkt &a, Fields form, int64_t qInFlight);
    void Prove(int64_t qLba, int64_t qCount);
    // Earlier writes, for answers that come late: one of their answers has
    // the fields of a chunk of this write wherever the two overlap.
    struct PastWrite {
        int64_t qFirstLba;
        int64_t qEndLba;
        int64_t nChunkUnits;
        int64_t nStartUs;
        int64_t nEndUs;
    };
    const PastWrite *PastWriteNamed(const kiv::StrmDrvPkt &a, Fields form) const;
    bool RecentlyWritten(int64_t qLba, int64_t qCount, int64_t nNowUs, int64_t nWindowUs) const;
    void LearnLateness(const kiv::StrmDrvPkt &a, int64_t nNowUs);
    void KeepPast(const PastWrite &w);

    // What the unit was seen to do: answers of a form that no other kind of
    // unit (nor a stray answer of the same write) gives for their chunk,
    // counted once for each chunk they named.
    struct Evidence {
        uint32_t nChunks = 0;
        int64_t qLastLba = 0;
    };
    Evidence m_Echo;
    Evidence m_Next;
    Fields m_Fields = Fields::Unknown;
    int64_t m_qFirstLba = 0;
    int64_t m_nChunkUnits = 0;
    bool m_bEchoMatch = false; // of the answer judged last
    bool m_bNextMatch = false;
    // The fields of the answer taken for the chunk before the one in flight.
    bool m_bHasTaken = false;
    int64_t m_qTakenLba = 0;
    int64_t m_qTakenCount = 0;
    // Fields the unit kept giving for later chunks, taken after all.
    bool m_bHasConstant = false;
    int64_t m_qConstantLba = 0;
    int64_t m_qConstantCount = 0;
    int64_t m_qJudgedLba = 0; // of the answer judged last
    int64_t m_qJudgedCount = 0;
    std::vector<Run> m_Unproven;
    // The last answers of this write judged before the unit's form was
    // known: once it is, those of that form prove the chunks they name.
    // Kept while a late answer of theirs may still come: writes that touch or
    // overlap are kept as one.
    static constexpr size_t kPastWrites = 256;
    std::vector<PastWrite> m_Past;
    bool m_bWriting = false;
    int64_t m_nWriteStartUs = 0;
    int64_t m_qWriteEndLba = 0; // past the last chunk sent so far
    // How late the unit's answers were seen to come, twice over: a chunk
    // written this recently by an earlier write may have an answer of the
    // same fields still on its way.
    int64_t m_nLateWindowUs = 0;
    int64_t m_nNowUs = 0; // of the answer judged last
    static constexpr size_t kRecentAnswers = 8;
    kiv::StrmDrvPkt m_aRecent[kRecentAnswers] = {};
    size_t m_nRecent = 0;
};
