// SPDX-License-Identifier: Apache-2.0
// What a unit sends, through its faults: drop, duplicate, hold back (delay,
// reorder), fall silent, forget the request.
#include "Unit.h"

#include <algorithm>
#include <cstring>

namespace kivsim
{
namespace
{

constexpr int kReorderFlushMs = 200; // a held datagram never waits longer for company
constexpr size_t kHeldLimit = 4096;  // bounds memory when everything is delayed

} // namespace

// Silence is tested before the injector is asked, so a silent unit uses up no fault decisions. Of
// several faults hit at once, reboot wins over silence and silence over drop. The first two also
// lose this datagram, but without counting it in dropped.
void Unit::Emit(Kind kind, const uint8_t *buf, int len, const sockaddr_in &to, int64_t now)
{
    if (Silent(now)) {
        return;
    }
    const FaultHit hit = m_faults.Decide(Dir::ToHost, kind);
    if (hit.reboot) {
        DoReboot(now);
        return;
    }
    if (hit.silence) {
        StartSilence(m_faults.Config().silenceMs, now);
        return;
    }
    if (hit.drop) {
        ++m_stats.dropped;
        return;
    }
    const int copies = hit.duplicate ? 2 : 1;
    if (hit.duplicate) {
        ++m_stats.duplicated;
    }
    // Each copy passes through Hold or SendNow by itself. Two reordered copies draw their own
    // release counts and may leave at different points.
    for (int c = 0; c < copies; ++c) {
        if (hit.delay || hit.reorder) {
            Hold(buf, len, to, hit, false, now);
        } else {
            SendNow(buf, len, to);
        }
    }
}

void Unit::Hold(const uint8_t *buf, int len, const sockaddr_in &peer, const FaultHit &hit,
                bool incoming, int64_t now)
{
    // A full list refuses the newcomer and keeps what it already holds.
    if (m_held.size() >= kHeldLimit) {
        ++m_stats.dropped;
        return;
    }
    Held h;
    // The bytes are copied because the caller's buffer, often m_buf, is overwritten by the next
    // datagram.
    h.bytes.assign(buf, buf + len);
    h.peer = peer;
    h.incoming = incoming;
    const Faults &f = m_faults.Config();
    if (hit.delay) {
        ++m_stats.delayed;
        h.dueMs = now + f.delayMs;
        // No count reaches this value in practice, so a delayed datagram is released by time
        // alone. Delay also takes precedence when reorder was hit as well.
        h.afterCount = UINT64_MAX;
    } else {
        ++m_stats.reordered;
        h.dueMs = now + kReorderFlushMs;
        // With 10 sent so far and a pick of 3, the datagram leaves once the count reaches 13, or
        // when dueMs passes if traffic stops before that. Heard datagrams are measured against the
        // heard count instead.
        h.afterCount = (incoming ? m_heardCount : m_sentCount) +
                       static_cast<uint64_t>(m_faults.Pick(f.reorderWindow));
    }
    m_held.push_back(std::move(h));
}

// During a burst datagrams are collected and sent together: on loopback
// one sendmmsg costs far less than one sendto per datagram.
bool Unit::Out(const uint8_t *buf, int len, const sockaddr_in &to)
{
    if (!m_batching) {
        return m_socket.SendTo(to, buf, static_cast<size_t>(len));
    }
    // Flushing before the slot is taken keeps i within 0..63, however many datagrams one burst
    // produces.
    if (m_batch.count == Batch::kMax) {
        FlushBatch();
    }
    const int i = m_batch.count++;
    std::memcpy(m_batch.bytes[i].data(), buf, static_cast<size_t>(len));
    m_batch.lens[i] = static_cast<size_t>(len);
    m_batch.to[i] = to;
    return true;
}

void Unit::FlushBatch()
{
    const uint8_t *bufs[Batch::kMax];
    for (int i = 0; i < m_batch.count; ++i) {
        bufs[i] = m_batch.bytes[i].data();
    }
    const int sent = m_socket.SendMany(m_batch.to, bufs, m_batch.lens, m_batch.count);
    // With 64 queued and 60 sent, 4 are taken back. m_sentCount is left alone, so reordered
    // datagrams waiting on it are not put off by a failed send.
    m_stats.sent -= static_cast<uint64_t>(m_batch.count - sent); // counted when queued
    m_batch.count = 0;
}

// The counters rise before ReleaseReordered runs, so this datagram counts as company for the held
// ones. A failed send counts nothing and releases nothing.
bool Unit::SendNow(const uint8_t *buf, int len, const sockaddr_in &to)
{
    if (!Out(buf, len, to)) {
        return false;
    }
    ++m_stats.sent;
    ++m_sentCount;
    ReleaseReordered();
    return true;
}

// Reordered datagrams go out right behind the datagram they waited for.
void Unit::ReleaseReordered()
{
    for (size_t i = 0; i < m_held.size();) { // bounded by the held list
        const Held &h = m_held[i];
        if (h.incoming || m_sentCount < h.afterCount) {
            ++i;
            continue;
        }
        // Moved out first, because the erase invalidates h. The index stays put since the next
        // entry slides into its place. Sending through Out rather than SendNow avoids recursion,
        // and the raised count may free entries further along in the same pass.
        const Held ready = std::move(m_held[i]);
        m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(i));
        if (Out(ready.bytes.data(), static_cast<int>(ready.bytes.size()), ready.peer)) {
            ++m_stats.sent;
            ++m_sentCount;
        }
    }
}

void Unit::ReleaseHeld(int64_t now)
{
    // Bounded: each turn either releases an entry or skips past it.
    for (size_t i = 0; i < m_held.size();) {
        Held &h = m_held[i];
        const uint64_t count = h.incoming ? m_heardCount : m_sentCount;
        // Either condition is enough for release: the due time has come or the count has been
        // reached.
        if (now < h.dueMs && count < h.afterCount) {
            ++i;
            continue;
        }
        // The entry must leave the list before it is handled: SendNow may erase other entries
        // through ReleaseReordered, which would leave h dangling. For the same reason the loop
        // reads the size afresh each turn.
        Held ready = std::move(h);
        m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(i));
        if (ready.incoming) {
            // The parsed result points into ready.bytes, so ready has to outlive this call.
            Dispatch(ParseHeard(ready.bytes.data(), static_cast<int>(ready.bytes.size())),
                     ready.peer, now);
        } else if (!Silent(now)) {
            // SendNow is used instead of Emit so that faults are not decided a second time. An
            // outgoing datagram that falls due during silence is discarded, not kept for later.
            SendNow(ready.bytes.data(), static_cast<int>(ready.bytes.size()), ready.peer);
        }
    }
}

// Held datagrams fall due together (under a delay, a whole burst's worth at
// each turn): they go out in one batch too, in the order they fell due.
void Unit::ReleaseHeldBatched(int64_t now)
{
    if (m_held.empty()) {
        return;
    }
    m_batching = true;
    ReleaseHeld(now);
    m_batching = false;
    FlushBatch();
}

void Unit::AnnounceEvery(int64_t now)
{
    const int every = m_shared.announceEveryMs;
    if (every <= 0 || now < m_nextAnnounceMs) {
        return;
    }
    // Counted from now rather than from the missed time, so a long pause is followed by one
    // announcement and not a string of them.
    m_nextAnnounceMs = now + every;
    const std::vector<uint8_t> a = BuildAnnouncement(m_cfg);
    // Emit may reboot or silence the unit midway. Neither touches m_knownHosts, so the loop stays
    // valid and the remaining calls return early while the unit is silent.
    for (const sockaddr_in &host : m_knownHosts) {
        Emit(Kind::Announcement, a.data(), static_cast<int>(a.size()), host, now);
    }
}

void Unit::StartSilence(int ms, int64_t now)
{
    ++m_stats.silences;
    // A silence can only be extended: 100 ms asked for at 4000 leaves an end of 5000 unchanged. It
    // is counted in silences either way.
    m_silentUntilMs = std::max(m_silentUntilMs, now + ms);
}

void Unit::DoReboot(int64_t now)
{
    ++m_stats.reboots;
    m_read.active = false;
    m_queued.clear();
    m_writeBusyUntilMs = 0;
    m_held.clear();
    if (m_faults.Config().rebootMs > 0) {
        m_silentUntilMs = std::max(m_silentUntilMs, now + m_faults.Config().rebootMs);
    }
}

int Unit::Tick()
{
    std::lock_guard<std::mutex> g(m_lock);
    const int64_t now = m_shared.Now();
    ReleaseHeldBatched(now);
    AnnounceEvery(now);
    StreamBurst(now);
    ReleaseHeldBatched(now); // reordered datagrams whose company just went out
    int wait = StreamWaitMs(now);
    for (const Held &h : m_held) {
        wait = std::min<int>(wait, static_cast<int>(std::max<int64_t>(0, h.dueMs - now)));
    }
    if (m_shared.announceEveryMs > 0) {
        wait = std::min<int>(wait, static_cast<int>(std::max<int64_t>(0, m_nextAnnounceMs - now)));
    }
    return std::clamp(wait, 0, 20);
}

// Skips the Silent() test too, so it sends even from a silent unit. It still counts as sent and
// can release reordered datagrams.
bool Unit::SendDirect(const uint8_t *buf, int len, const sockaddr_in &to)
{
    std::lock_guard<std::mutex> g(m_lock);
    return SendNow(buf, len, to);
}

} // namespace kivsim
