// SPDX-License-Identifier: Apache-2.0
// What a unit does with what it hears: the requester rule, the log, the
// incoming faults, then status, access, cancel and discovery.
#include "Unit.h"

#include <cstring>

namespace kivsim
{
namespace
{

// Takes each datagram a unit hears from arrival to answer, under the unit's lock. OnDatagram
// counts it, turns away what is too long or not admitted, lets the incoming faults lose or hold
// it, and passes the rest to Dispatch. Discovery, status and cancel are answered there at once,
// while an access request is served or put in the queue. A write is finished within one call, but
// a read is only started here and stays in m_read, which status, cancel and queueing consult. Open
// must succeed first, since it creates the image that writes go to.
constexpr size_t kLogLimit = 1u << 20; // bounds memory in long runs
constexpr size_t kKnownHostsLimit = 16;
constexpr size_t kQueueLimit = 4096; // a queueing unit's memory, bounded like the log

// Picks the kind the fault rules are matched against. A discovery request shares the kind of its
// answer, and a request counts as Data only when it carries a payload, as a write chunk does; one
// without falls under Response.
Kind IncomingKind(const Heard &h)
{
    if (h.type == kiv::PktType_ServiceReq) {
        return Kind::Announcement;
    }
    if (h.rec.bCmd == kiv::StrmPktCmd_Status) {
        return Kind::Status;
    }
    return h.dataLen > 0 ? Kind::Data : Kind::Response;
}

// Two ports on one address are two hosts. Both sides are in network order, so equality needs no
// conversion.
bool SameHost(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

} // namespace

bool RequesterAllowed(uint32_t addrHostOrder, bool allowAny)
{
    return allowAny || IsLoopback(addrHostOrder);
}

// The shared state is kept by reference, so it must outlive the unit.
Unit::Unit(int index, const UnitConfig &cfg, SimShared &shared)
    : m_cfg(cfg), m_shared(shared), m_faults(cfg.faults, static_cast<uint64_t>(index)),
      m_silent(cfg.silent), m_statusOverride(cfg.statusOverride)
{
}

// The socket is bound last, so a bad address or image fails before the port is taken.
bool Unit::Open(std::string *error)
{
    if (!ParseAddr(m_cfg.address, &m_addr)) {
        *error = "bad unit address " + m_cfg.address;
        return false;
    }
    if (!m_shared.allowAny && !IsLoopback(m_addr)) {
        *error = "unit address " + m_cfg.address + " is not in 127.0.0.0/8 (use allow-any)";
        return false;
    }
    m_image = std::make_unique<Image>(m_cfg.patternUnits, m_cfg.imageFile, m_cfg.unitSize1Bytes);
    if (!m_image->Ok()) {
        *error = m_image->Error();
        return false;
    }
    return m_socket.Open(m_addr, kiv::KIV_PORT_UNIT, m_shared.allowAny, error);
}

// The lock is held to the end, so a datagram and its duplicate are both handled before another
// thread's call gets in.
void Unit::OnDatagram(const uint8_t *buf, int len, int fullLen, const sockaddr_in &from)
{
    std::lock_guard<std::mutex> g(m_lock);
    const int64_t now = m_shared.Now();
    const Heard h = ParseHeard(buf, len);
    ++m_stats.received;
    ++m_heardCount;
    // This comes before Admit, so the sender of a cut datagram is not remembered as a host.
    if (fullLen > len) {
        Log(h, fullLen, from, true); // longer than anything the protocol sends
        return;
    }
    if (!Admit(h, fullLen, from, now)) {
        return;
    }
    const FaultHit hit = m_faults.Decide(Dir::FromHost, IncomingKind(h));
    // A reboot takes precedence over a silence, and a silence over a plain loss; only the plain
    // loss is added to dropped here.
    if (hit.Lost()) {
        Log(h, fullLen, from, true);
        if (hit.reboot) {
            DoReboot(now);
        } else if (hit.silence) {
            StartSilence(m_faults.Config().silenceMs, now);
        } else {
            ++m_stats.dropped;
        }
        return;
    }
    Log(h, fullLen, from, false);
    // The datagram is already logged at this point, so the log shows when it arrived, not when it
    // is released.
    if (hit.delay || hit.reorder) {
        Hold(buf, len, from, hit, true, now);
        return;
    }
    Dispatch(h, from, now);
    if (hit.duplicate) {
        ++m_stats.duplicated;
        Dispatch(h, from, now);
    }
}

void Unit::ReceiveAll()
{
    constexpr int kRecvBurst = 256; // then the unit streams again
    for (int i = 0; i < kRecvBurst; ++i) {
        sockaddr_in from{};
        int fullLen = 0;
        const int n = m_socket.RecvFrom(m_recvBuf, kMaxDatagram, &from, &fullLen);
        if (n < 0) {
            return;
        }
        OnDatagram(m_recvBuf, n, fullLen, from);
    }
}

// The wait happens without the lock, which OnDatagram takes only once a datagram is there, so
// other threads can use an idle unit.
void Unit::ReceiveOne(int waitMs)
{
    sockaddr_in from{};
    int fullLen = 0;
    const int n = m_socket.RecvWait(m_recvBuf, kMaxDatagram, &from, &fullLen, waitMs);
    if (n >= 0) {
        OnDatagram(m_recvBuf, n, fullLen, from);
    }
}

// The requester rule and silence: a refused datagram is logged as dropped.
bool Unit::Admit(const Heard &h, int fullLen, const sockaddr_in &from, int64_t now)
{
    if (!RequesterAllowed(ntohl(from.sin_addr.s_addr), m_shared.allowAny)) {
        ++m_stats.refused;
        Log(h, fullLen, from, true);
        return false;
    }
    // Hosts are remembered before the silence check: a silent unit still learns who spoke to it,
    // while a refused requester is never recorded.
    RememberHost(from);
    if (Silent(now)) {
        Log(h, fullLen, from, true);
        return false;
    }
    return true;
}

void Unit::Log(const Heard &h, int fullLen, const sockaddr_in &from, bool dropped)
{
    // A full log keeps its oldest entries and ignores new ones, which then use up no sequence
    // number.
    if (m_log.size() >= kLogLimit) {
        return;
    }
    RequestRecord r;
    // The counter is shared by the units, so seq orders arrivals across them; the first record
    // gets 1.
    r.seq = m_shared.seq.fetch_add(1) + 1;
    r.timeMs = m_shared.Now();
    if (m_logFromText.addr.empty() || !SameHost(from, m_logFrom)) {
        m_logFrom = from;
        m_logFromText = ToEndpoint(from);
    }
    r.from = m_logFromText;
    r.length = fullLen;
    r.type = h.type;
    if (h.type == kiv::PktType_StrmDrv) {
        r.bCmd = h.rec.bCmd;
        r.bAccess = h.rec.bAccess;
        r.wFlags = h.rec.wFlags;
        r.qLba = h.rec.qLba;
        r.qCount = h.rec.qCount;
        r.wUnitSize = h.rec.wUnitSize;
    }
    r.dropped = dropped;
    m_log.push_back(r);
}

// The last host is replaced on each call, but the list stops at 16 distinct hosts: a seventeenth
// becomes m_lastHost without being listed.
void Unit::RememberHost(const sockaddr_in &from)
{
    m_lastHost = from;
    for (const sockaddr_in &k : m_knownHosts) {
        if (SameHost(k, from)) {
            return;
        }
    }
    if (m_knownHosts.size() < kKnownHostsLimit) {
        m_knownHosts.push_back(from);
    }
}

void Unit::Dispatch(const Heard &h, const sockaddr_in &from, int64_t now)
{
    // A wrong signature gets no answer, though the datagram has been logged and counted by now.
    if (h.signature != kiv::kSignature) {
        return;
    }
    if (h.type == kiv::PktType_ServiceReq) {
        if (h.serviceCmd == kiv::kServiceCmd_DiscoverService) {
            const std::vector<uint8_t> a = BuildAnnouncement(m_cfg);
            ++m_stats.requestsServed;
            Emit(Kind::Announcement, a.data(), static_cast<int>(a.size()), from, now);
        }
        return;
    }
    if (h.type != kiv::PktType_StrmDrv) {
        return;
    }
    switch (h.rec.bCmd) {
    case kiv::StrmPktCmd_Status:
        AnswerStatus(from, now);
        break;
    case kiv::StrmPktCmd_AccessData:
        Access(h, from, now);
        break;
    // Cancel is never queued. It ends the read in hand, discards the waiting requests without
    // answering them, and ends the busy time after a write, so the next status answer is 1 unless
    // overridden.
    case kiv::StrmPktCmd_Cancel: {
        m_read.active = false;
        m_queued.clear();
        m_writeBusyUntilMs = 0;
        ++m_stats.requestsServed;
        const int n = BuildResult(m_buf, kiv::StrmPktCmd_Cancel, kiv::StrmDrvPkt{}, 0);
        Emit(Kind::Response, m_buf, n, from, now);
        break;
    }
    default:
        break; // a unit ignores commands it does not know
    }
}

// An override of 0 or more wins over the real state; a negative one means none. With writeBusyMs
// at 50, a write at 1000 ms gives status 2 up to 1049 and 1 from 1050, if no read is active.
void Unit::AnswerStatus(const sockaddr_in &from, int64_t now)
{
    uint8_t status = 1; // no request in hand: the library sends it again
    if (m_statusOverride >= 0) {
        status = static_cast<uint8_t>(m_statusOverride);
    } else if (m_read.active || now < m_writeBusyUntilMs) {
        status = 2; // working: the library waits
    }
    ++m_stats.requestsServed;
    const int n = BuildStatusAnswer(m_buf, status);
    Emit(Kind::Status, m_buf, n, from, now);
}

// A new access request supersedes whatever the unit was streaming, unless
// the unit queues: then it waits until every request before it is served.
void Unit::Access(const Heard &h, const sockaddr_in &from, int64_t now)
{
    ++m_stats.accessRequests;
    // A non-empty queue also makes a request wait, even with no read active; otherwise it would
    // overtake earlier ones.
    if (m_cfg.serve == Serve::Queue && (m_read.active || !m_queued.empty())) {
        if (m_queued.size() >= kQueueLimit) {
            ++m_stats.dropped;
            return;
        }
        Queued q;
        q.heard = h;
        // Heard has only a pointer to the units, whose buffer is reused for later datagrams, so
        // the bytes are copied. The pointer in q.heard is stale until ServeQueued sets it again.
        if (h.data != nullptr && h.dataLen > 0) {
            q.data.assign(h.data, h.data + h.dataLen);
        }
        q.from = from;
        m_queued.push_back(std::move(q));
        return;
    }
    Serve(h, from, now);
}

void Unit::Serve(const Heard &h, const sockaddr_in &from, int64_t now)
{
    // Any served request ends the read in hand, a write included. In queue mode none is active by
    // now, because Access and ServeQueued both see to that.
    m_read.active = false;
    ++m_stats.requestsServed;
    if (h.rec.bAccess == kiv::StrmPktAccess_Write) {
        Write(h, from, now);
        return;
    }
    // A write sets its own busy time, so only the other accesses clear it.
    m_writeBusyUntilMs = 0;
    if (h.rec.bAccess == kiv::StrmPktAccess_SummaryMap) {
        const int n =
            BuildSummaryMap(m_buf, m_cfg.summary, m_cfg.summaryTerminatorType, m_cfg.summaryResult);
        Emit(Kind::Response, m_buf, n, from, now);
        return;
    }
    StartRead(h.rec, from);
}

// The read in hand has ended: the requests that waited for it, in arrival
// order, up to the next read (writes and summary maps are answered at once).
void Unit::ServeQueued(int64_t now)
{
    while (!m_read.active && !m_queued.empty()) {
        Queued q = std::move(m_queued.front());
        m_queued.pop_front();
        // The pointer now leads into this entry's own copy, which lives until the end of the pass,
        // long enough for Write to store it.
        q.heard.data = q.data.empty() ? nullptr : q.data.data();
        q.heard.dataLen = static_cast<int>(q.data.size());
        Serve(q.heard, q.from, now);
    }
}

void Unit::Write(const Heard &h, const sockaddr_in &from, int64_t now)
{
    Space *space = m_image->For(h.rec.wUnitSize);
    const uint16_t result = CheckWrite(h, space);
    // A result of 0 also means that space is not null, as CheckWrite tests that first. An empty
    // write stores nothing but is still acknowledged.
    if (result == 0 && h.rec.qCount > 0) {
        space->Write(h.rec.qLba, h.rec.qCount, h.data); // a repeated chunk is simply stored again
        m_stats.bytesWritten += static_cast<uint64_t>(h.rec.qCount) * h.rec.wUnitSize;
    }
    // Status 2 for a while, so that a poll between two chunks does not make
    // the library send an acknowledged chunk again.
    m_writeBusyUntilMs = now + m_cfg.writeBusyMs;
    const int n = BuildResult(m_buf, kiv::StrmPktCmd_AccessData, AckFor(h.rec), result);
    Emit(Kind::Response, m_buf, n, from, now);
}

// The first chunk of a write is the one without the repeat flag.
kiv::StrmDrvPkt Unit::AckFor(const kiv::StrmDrvPkt &chunk)
{
    // This happens for refused chunks too, so a refused first chunk still sets the base for the
    // acknowledgements after it.
    if ((chunk.wFlags & kiv::kFlagRepeat) == 0) {
        m_firstChunk = chunk;
    }
    kiv::StrmDrvPkt ack = chunk;
    switch (m_cfg.ackFields) {
    case AckFields::Echo:
        break;
    case AckFields::NextAndDone:
        // With a first chunk of 8 units at 100 and this one of 8 at 108, the answer carries qLba
        // 116, the next unit, and qCount 16, the units done so far.
        ack.qLba = chunk.qLba + chunk.qCount;
        ack.qCount = ack.qLba - m_firstChunk.qLba;
        break;
    case AckFields::FirstChunk:
        ack.qLba = m_firstChunk.qLba;
        ack.qCount = m_firstChunk.qCount;
        break;
    case AckFields::Zeros:
        ack.qLba = 0;
        ack.qCount = 0;
        break;
    }
    return ack;
}

uint16_t Unit::CheckWrite(const Heard &h, const Space *space) const
{
    const kiv::StrmDrvPkt &r = h.rec;
    // The count is bounded before it is multiplied, which keeps the product small; the product
    // must then fit in the payload that came, or Write would read past it.
    if (space == nullptr || r.qCount < 0 || r.qCount > kMaxDatagram ||
        r.qCount * r.wUnitSize > h.dataLen) {
        return m_cfg.malformedResult;
    }
    if (!space->Contains(r.qLba, r.qCount)) {
        return m_cfg.outOfRangeResult;
    }
    // One bad unit refuses the whole chunk, since Write stores only on a result of 0.
    const BadRange *bad = BadAt(r.wUnitSize, r.qLba, r.qCount);
    return bad != nullptr ? bad->code : 0;
}

const BadRange *Unit::BadAt(int unitSize, int64_t lba, int64_t count) const
{
    for (const BadRange &b : m_cfg.badRanges) {
        // Both ranges are half-open. A bad range of 10 at 100 ends before 110: a write of 4 at 108
        // hits it, one at 110 does not. Where bad ranges overlap, the first listed gives the code.
        if (b.unitSize == unitSize && lba < b.firstLba + b.count && b.firstLba < lba + count) {
            return &b;
        }
    }
    return nullptr;
}

} // namespace kivsim
