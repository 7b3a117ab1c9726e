// SPDX-License-Identifier: Apache-2.0
#include "UnitModel.h"

#include <algorithm>
#include <sstream>

namespace sim
{

namespace
{

// Plays a storage unit on the simulator's event queue: datagrams enter through Receive, are acted
// on after a short delay, and answers leave through the send callback. A read is a chain of timed
// steps, one data datagram each, closed by an access result; a write changes the store in one step
// and is acknowledged. These events share the stream, its generation number, the pending list and
// the serving flag. Chance is drawn in the constructor alone, so the same generator and the same
// timed input give the same answers.
constexpr int64_t kSectorUnits = 4096;
constexpr int64_t kByteUnits = 65536;
constexpr int64_t kHandleUs = 20; // from a request's arrival to the unit's acting on it
constexpr int64_t kStatusUs = 5;
constexpr uint16_t kMalformed = 47;
constexpr uint16_t kOutOfRange = 48;

// The order must match AckFields: Name indexes this table with the enum's value, and Parse casts
// the index back.
const char *const kAckNames[] = {"echo", "next", "first", "zero"};

void Fill(Space &s, uint16_t unitSize, int64_t units, Random &rng)
{
    s.unitSize = unitSize;
    s.units = units;
    s.bytes.resize(static_cast<size_t>(units) * unitSize);
    for (uint8_t &b : s.bytes)
        b = static_cast<uint8_t>(rng.Next());
    s.writerOp.assign(static_cast<size_t>(units), -1);
    s.writtenAtUs.assign(static_cast<size_t>(units), -1);
}

// Either way a full datagram carries 1024 bytes of data.
int64_t UnitsPerDatagram(uint16_t unitSize)
{
    return unitSize == 512 ? 2 : 1024;
}

} // namespace

// Looks at the present contents first, then at the kept older versions. A version replaced at 500
// still matches for fromUs 500, but not for 501. The lba must lie inside the store.
bool Space::HeldSince(int64_t lba, const uint8_t *unit, int64_t fromUs) const
{
    if (std::equal(unit, unit + unitSize, Unit(lba)))
        return true;
    const auto it = history.find(lba);
    if (it == history.end())
        return false;
    for (const Version &v : it->second) {
        if (v.untilUs >= fromUs && std::equal(unit, unit + unitSize, v.bytes.begin()))
            return true;
    }
    return false;
}

std::string UnitKind::Name() const
{
    std::string out = kAckNames[static_cast<int>(ack)];
    out += queue ? ",queue" : ",restart";
    if (twice)
        out += ",twice";
    if (busy)
        out += ",busy";
    if (refuse)
        out += ",refuse";
    return out;
}

// Starts from the defaults, so empty text is a valid kind. A later word overrides an earlier one;
// an unknown word returns false and may leave out partly filled.
bool UnitKind::Parse(const std::string &text, UnitKind *out)
{
    *out = UnitKind{};
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) {
        const auto *a = std::find(std::begin(kAckNames), std::end(kAckNames), word);
        if (a != std::end(kAckNames))
            out->ack = static_cast<AckFields>(a - std::begin(kAckNames));
        else if (word == "queue")
            out->queue = true;
        else if (word == "restart")
            out->queue = false;
        else if (word == "twice")
            out->twice = true;
        else if (word == "busy")
            out->busy = true;
        else if (word == "refuse")
            out->refuse = true;
        else
            return false;
    }
    return true;
}

// The order of the draws is part of what a seed means. With refuse on, its extra draws shift the
// busy stretches but leave the contents, rates and summary as they were.
UnitModel::UnitModel(EventQueue &queue, const UnitKind &kind, Random rng, Send send)
    : m_queue(queue), m_kind(kind), m_rng(rng), m_send(std::move(send))
{
    Fill(m_sectors, 512, kSectorUnits, m_rng);
    Fill(m_bytes, 1, kByteUnits, m_rng);
    m_rateUs = m_rng.Between(4, 20);
    m_writeBusyUs = m_rng.Between(300'000, 2'500'000);
    m_summary = {{1, m_rng.Between(1, 1000)}, {2, 50}, {9, m_rng.Between(1, 1LL << 40)}};
    if (m_kind.refuse) {
        for (int i = 0; i < 2; ++i)
            m_bad.push_back({512, m_rng.Between(0, 420), m_rng.Between(1, 6), 33, 0x5A});
        m_bad.push_back({1, m_rng.Between(0, 30000), m_rng.Between(1, 300), 34, 0x5B});
    }
    if (m_kind.busy) {
        // Stretches come out in rising order with at least a second between them, which BusyNow
        // relies on. From t = 1000000, a length of 500000 and a gap of 2000000 put the next start
        // at 3500000.
        for (int64_t t = m_rng.Between(20'000, 3'000'000); t < 400'000'000;) {
            const int64_t len = m_rng.Between(100'000, kBusyMaxUs);
            m_busyStretches.emplace_back(t, t + len);
            t += len + m_rng.Between(1'000'000, 20'000'000);
        }
    }
}

Space *UnitModel::MutableSpace(uint16_t unitSize)
{
    return unitSize == 512 ? &m_sectors : unitSize == 1 ? &m_bytes : nullptr;
}

const Space *UnitModel::SpaceFor(uint16_t unitSize) const
{
    return unitSize == 512 ? &m_sectors : unitSize == 1 ? &m_bytes : nullptr;
}

// Tests two half-open ranges for overlap: a bad range at 10 with count 3 is hit by a single unit
// at 12, not by one at 13.
const BadRange *UnitModel::BadAt(uint16_t unitSize, int64_t lba, int64_t count) const
{
    for (const BadRange &b : m_bad) {
        if (b.unitSize == unitSize && lba < b.first + b.count && b.first < lba + count)
            return &b;
    }
    return nullptr;
}

bool UnitModel::Refused(uint16_t unitSize, int64_t lba, int64_t count) const
{
    return BadAt(unitSize, lba, count) != nullptr;
}

// The stretches are sorted, so the first one still ahead ends the search. StopFaults silences
// them; refused ranges stay in force.
bool UnitModel::BusyNow() const
{
    if (!m_faultsOn)
        return false;
    const int64_t now = m_queue.Now();
    for (const auto &[from, to] : m_busyStretches) {
        if (now < from)
            return false;
        if (now < to)
            return true;
    }
    return false;
}

void UnitModel::Emit(const Record &r, int op, const uint8_t *data, size_t len)
{
    m_send(Datagram{BuildStrmDrv(r, data, len), op});
}

void UnitModel::EmitResult(Record r, uint16_t result, int op)
{
    r.bCmd = kCmdAccess;
    r.wResult = result;
    Emit(r, op);
    if (m_kind.twice) {
        ++m_secondAnswers;
        Emit(r, op);
    }
}

void UnitModel::Receive(const Datagram &d)
{
    Record rec;
    if (!ParseStrmDrv(d.bytes, &rec))
        return;
    if (rec.bCmd == kCmdStatus) {
        m_queue.After(kStatusUs, [this] { AnswerStatus(); });
        return;
    }
    if (rec.bCmd == kCmdCancel) {
        // Raising gen makes a read step already in the event queue return without sending. A
        // cancel is carried out and answered even in a busy stretch, since BusyNow is not asked
        // here.
        m_queue.After(kHandleUs, [this, op = d.op] {
            m_stream.active = false;
            ++m_stream.gen;
            m_pending.clear();
            m_serving = false;
            m_writeBusyUntilUs = 0;
            Record r;
            r.bCmd = kCmdCancel;
            Emit(r, op);
        });
        return;
    }
    if (rec.bCmd != kCmdAccess)
        return;
    Request req{rec, std::vector<uint8_t>(d.bytes.begin() + kDataOffset, d.bytes.end()), d.op};
    m_queue.After(kHandleUs, [this, req = std::move(req)] {
        if (BusyNow())
            return; // a busy unit takes nothing; the engine asks again
        if (!m_kind.queue) {
            Serve(req);
            return;
        }
        // The request being served has already left m_pending, so 32 can wait behind it; one more
        // is dropped without an answer.
        if (m_pending.size() >= kQueueCap)
            return;
        m_pending.push_back(req);
        if (!m_serving)
            ServeNext();
    });
}

void UnitModel::AnswerStatus()
{
    Record r;
    r.bCmd = kCmdStatus;
    const bool working = m_stream.active || m_serving || m_queue.Now() < m_writeBusyUntilUs;
    r.bAccess = BusyNow() ? 3 : working ? 2 : 1;
    Emit(r, -1);
}

// Keeps a queueing unit going: a read calls it after its result, a write or summary map through a
// delayed event. Once the list is empty the flag falls, and Receive starts the chain again.
void UnitModel::ServeNext()
{
    if (m_pending.empty()) {
        m_serving = false;
        return;
    }
    m_serving = true;
    Request req = std::move(m_pending.front());
    m_pending.pop_front();
    Serve(req);
}

// A restarting unit drops the stream in hand for any new request; a queueing
// one gets here only when the one before is done.
void UnitModel::Serve(const Request &req)
{
    // Done for writes and summary maps too, so that a step left over from a replaced read finds
    // another gen and stops.
    m_stream.active = false;
    ++m_stream.gen;
    if (req.rec.bAccess == kAccessWrite) {
        Write(req);
        if (m_kind.queue)
            m_queue.After(kHandleUs, [this] { ServeNext(); });
        return;
    }
    m_writeBusyUntilUs = 0;
    if (req.rec.bAccess == kAccessSummaryMap) {
        std::vector<uint8_t> list;
        for (const auto &[type, value] : m_summary) {
            // Eight bytes of value, low byte first, then the type: {2, 50} becomes 50, seven zeros
            // and 2.
            uint8_t el[9];
            PutLe(el, static_cast<uint64_t>(value), 8);
            el[8] = type;
            list.insert(list.end(), el, el + 9);
        }
        list.resize(list.size() + 9, 0); // the terminator
        Record r = req.rec;
        r.bCmd = kCmdSummaryMap;
        r.wResult = 0;
        Emit(r, req.op, list.data(), list.size());
        if (m_kind.queue)
            m_queue.After(kHandleUs, [this] { ServeNext(); });
        return;
    }
    StartRead(req);
}

// A bad size or start takes the same path as data: next equals end, so the first step sends just
// the result.
void UnitModel::StartRead(const Request &req)
{
    Stream &s = m_stream;
    s.active = true;
    s.request = req.rec;
    s.op = req.op;
    s.result = 0;
    const Space *space = SpaceFor(req.rec.wUnitSize);
    s.next = s.end = req.rec.qLba;
    if (space == nullptr) {
        s.result = kMalformed;
    } else if (req.rec.qLba < 0 || req.rec.qLba > space->units) {
        s.result = kOutOfRange;
    } else {
        // A negative count reads to the end of the store. With 4096 units, qLba 4090 and qCount
        // 10, end is 4096: six units go out, then kOutOfRange.
        const int64_t room = space->units - req.rec.qLba;
        const int64_t asked = req.rec.qCount;
        s.end = req.rec.qLba + (asked < 0 ? room : std::min(asked, room));
        if (asked > room)
            s.result = kOutOfRange;
        // A bad range replaces the result but does not shorten the read; its data is still sent.
        if (const BadRange *bad = BadAt(req.rec.wUnitSize, s.next, s.end - s.next))
            s.result = bad->code;
    }
    const uint64_t gen = s.gen;
    m_queue.After(m_rateUs, [this, gen] { StreamStep(gen); });
}

// Sends one datagram and queues itself again with the same gen, so at most one chain is live. The
// result follows one interval after the last data.
void UnitModel::StreamStep(uint64_t gen)
{
    Stream &s = m_stream;
    if (!s.active || s.gen != gen)
        return;
    if (s.next >= s.end) {
        s.active = false;
        EmitResult(s.request, s.result, s.op);
        if (m_kind.queue)
            ServeNext();
        return;
    }
    const uint16_t size = s.request.wUnitSize;
    const Space *space = SpaceFor(size);
    const int64_t n = std::min(UnitsPerDatagram(size), s.end - s.next);
    Record r;
    r.bCmd = kCmdData;
    r.qLba = s.next;
    r.qCount = n;
    r.wUnitSize = size;
    // The record holds two status bytes, so the loop stops at two even when n is 1024.
    for (int64_t i = 0; i < std::min<int64_t>(n, 2); ++i) {
        const BadRange *bad = BadAt(size, s.next + i, 1);
        r.abUnitStatus[i] = bad != nullptr ? bad->unitStatus : 0;
    }
    Emit(r, s.op, space->Unit(s.next), static_cast<size_t>(n) * size);
    s.next += n;
    m_queue.After(m_rateUs, [this, gen] { StreamStep(gen); });
}

void UnitModel::Write(const Request &req)
{
    const Record &c = req.rec;
    Space *space = MutableSpace(c.wUnitSize);
    // A chunk with a non-zero result is not stored at all, yet it is still acknowledged and still
    // starts the busy time.
    uint16_t result = 0;
    if (space == nullptr || c.qCount <= 0 ||
        static_cast<size_t>(c.qCount) * c.wUnitSize > req.data.size())
        result = kMalformed;
    else if (!space->Contains(c.qLba, c.qCount))
        result = kOutOfRange;
    else if (const BadRange *bad = BadAt(c.wUnitSize, c.qLba, c.qCount))
        result = bad->code;
    if (result == 0) {
        for (int64_t u = c.qLba; u < c.qLba + c.qCount; ++u) {
            const uint8_t *before = space->Unit(u);
            space->history[u].push_back(
                Space::Version{m_queue.Now(), std::vector<uint8_t>(before, before + c.wUnitSize)});
        }
        // A chunk that comes again is simply stored again.
        std::copy_n(req.data.begin(), static_cast<size_t>(c.qCount) * c.wUnitSize,
                    space->bytes.begin() + static_cast<ptrdiff_t>(c.qLba * c.wUnitSize));
        for (int64_t u = c.qLba; u < c.qLba + c.qCount; ++u) {
            space->writerOp[static_cast<size_t>(u)] = req.op;
            space->writtenAtUs[static_cast<size_t>(u)] = m_queue.Now();
        }
    }
    // Status 2 for a while, so that a poll between two chunks does not make
    // the engine send an acknowledged chunk again.
    m_writeBusyUntilUs = m_queue.Now() + m_writeBusyUs;
    EmitResult(AckFor(c), result, req.op);
}

// The write's first chunk is the one sent without the repeat flag.
Record UnitModel::AckFor(const Record &chunk)
{
    if ((chunk.wFlags & kFlagRepeat) == 0)
        m_firstChunk = chunk;
    Record ack = chunk;
    switch (m_kind.ack) {
    case AckFields::Echo:
        break;
    case AckFields::Next:
        // With a first chunk at 100 and this one at 102, each of 2 units, qLba becomes 104 and
        // qCount 104 - 100 = 4. The count uses the new qLba, so this line comes first.
        ack.qLba = chunk.qLba + chunk.qCount;
        ack.qCount = ack.qLba - m_firstChunk.qLba;
        break;
    case AckFields::First:
        ack.qLba = m_firstChunk.qLba;
        ack.qCount = m_firstChunk.qCount;
        break;
    case AckFields::Zero:
        ack.qLba = 0;
        ack.qCount = 0;
        break;
    }
    return ack;
}

} // namespace sim
