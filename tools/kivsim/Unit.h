// SPDX-License-Identifier: Apache-2.0
// One simulated unit: its socket, image, faults, request log and the state
// of the request in hand. Every public member takes the unit's lock, so the
// unit's thread, the broadcast listener and the test's thread may call them.
#pragma once

#include "Faults.h"
#include "Image.h"
#include "Sim.h"
#include "Socket.h"
#include "Wire.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivsim
{

// What the units of one simulator share: the clock and the arrival counter.
struct SimShared {
    int64_t (*nowMs)(const SimShared &) = nullptr;
    int64_t startNs = 0;
    std::atomic<uint64_t> seq{0};
    bool allowAny = false;
    int announceEveryMs = 0;
    int64_t Now() const { return nowMs(*this); }
};

class Unit
{
  public:
    Unit(int index, const UnitConfig &cfg, SimShared &shared);

    bool Open(std::string *error);
    int Fd() const { return m_socket.Fd(); }
    uint32_t Addr() const { return m_addr; }
    const UnitConfig &Config() const { return m_cfg; }

    // One datagram heard on the unit's socket or, for discovery, on the
    // broadcast listener. `fullLen` is its length before any cut.
    void OnDatagram(const uint8_t *buf, int len, int fullLen, const sockaddr_in &from);
    // Takes what waits on the unit's socket (a bounded number of datagrams).
    void ReceiveAll();
    // Waits up to waitMs (> 0) in recvfrom for one datagram and takes it.
    void ReceiveOne(int waitMs);
    // Streams, releases held datagrams, announces; returns ms until the next
    // call has work (0..20).
    int Tick();

    // Inspection.
    std::vector<RequestRecord> Requests() const;
    size_t RequestCount() const;
    void ClearRequests();
    UnitStats Stats() const;
    bool ReadImage(int64_t lba, int64_t count, int unitSize, std::vector<uint8_t> *out) const;
    std::optional<Endpoint> LastHost() const;
    std::vector<sockaddr_in> KnownHosts() const;

    // Behaviour at run time.
    void SetSilent(bool silent);
    void SetStatusOverride(int status);
    void SetFaults(const Faults &faults);
    void SilenceFor(int ms);
    void Reboot();

    // Sent as it is, past every fault.
    bool SendDirect(const uint8_t *buf, int len, const sockaddr_in &to);

  private:
    struct ReadState {
        bool active = false;
        kiv::StrmDrvPkt request{};
        int unitSize = 512;
        int64_t next = 0;
        int64_t end = 0;
        uint16_t result = 0;
        sockaddr_in host{};
    };
    // An access request that waits for the read in hand (Serve::Queue).
    struct Queued {
        Heard heard;               // its data point into `data`
        std::vector<uint8_t> data; // a write's units
        sockaddr_in from{};
    };
    struct Held {
        std::vector<uint8_t> bytes;
        sockaddr_in peer{};
        int64_t dueMs = 0;
        uint64_t afterCount = 0; // released once this many sent (or heard)
        bool incoming = false;
    };

    // Unit.cpp: what the unit hears.
    void Log(const Heard &h, int fullLen, const sockaddr_in &from, bool dropped);
    bool Admit(const Heard &h, int fullLen, const sockaddr_in &from, int64_t now);
    void Dispatch(const Heard &h, const sockaddr_in &from, int64_t now);
    void Access(const Heard &h, const sockaddr_in &from, int64_t now);
    void Serve(const Heard &h, const sockaddr_in &from, int64_t now);
    void ServeQueued(int64_t now);
    void AnswerStatus(const sockaddr_in &from, int64_t now);
    void Write(const Heard &h, const sockaddr_in &from, int64_t now);
    uint16_t CheckWrite(const Heard &h, const Space *space) const;
    kiv::StrmDrvPkt AckFor(const kiv::StrmDrvPkt &chunk);
    void RememberHost(const sockaddr_in &from);
    const BadRange *BadAt(int unitSize, int64_t lba, int64_t count) const;

    // UnitStream.cpp: reads.
    void StartRead(const kiv::StrmDrvPkt &rec, const sockaddr_in &from);
    void StreamBurst(int64_t now);
    bool SendDataDatagram(int64_t now);
    void FinishRead(int64_t now);
    int Budget(int64_t now);
    int StreamWaitMs(int64_t now) const;

    // UnitOutput.cpp: what the unit sends, through its faults.
    void Emit(Kind kind, const uint8_t *buf, int len, const sockaddr_in &to, int64_t now);
    void Hold(const uint8_t *buf, int len, const sockaddr_in &peer, const FaultHit &hit,
              bool incoming, int64_t now);
    bool SendNow(const uint8_t *buf, int len, const sockaddr_in &to);
    bool Out(const uint8_t *buf, int len, const sockaddr_in &to);
    void FlushBatch();
    void ReleaseHeld(int64_t now);
    void ReleaseHeldBatched(int64_t now);
    void ReleaseReordered();
    void AnnounceEvery(int64_t now);
    void StartSilence(int ms, int64_t now);
    void DoReboot(int64_t now);
    bool Silent(int64_t now) const { return m_silent || now < m_silentUntilMs; }

    const UnitConfig m_cfg; // as started; what changes at run time lives below
    SimShared &m_shared;
    uint32_t m_addr = 0;
    UdpSocket m_socket;
    std::unique_ptr<Image> m_image;
    FaultInjector m_faults;

    mutable std::mutex m_lock;
    bool m_silent;
    int m_statusOverride;
    // A deque: a vector's growth moves the whole log at once, and a long
    // write then stalls the unit for milliseconds mid-stream.
    std::deque<RequestRecord> m_log;
    sockaddr_in m_logFrom{}; // the last requester logged, with its text, so that
    Endpoint m_logFromText;  // a log entry formats no address in the common case
    UnitStats m_stats;
    ReadState m_read;
    std::deque<Queued> m_queued; // Serve::Queue: requests behind the read in hand
    int64_t m_writeBusyUntilMs = 0;
    kiv::StrmDrvPkt m_firstChunk{}; // of the write going on, for the acknowledgement's fields
    int64_t m_silentUntilMs = 0;
    std::optional<sockaddr_in> m_lastHost;
    std::vector<sockaddr_in> m_knownHosts;
    std::deque<Held> m_held;
    uint64_t m_sentCount = 0;
    uint64_t m_heardCount = 0;
    double m_tokens = 0.0;
    int64_t m_tokensAtUs = 0;
    int64_t m_nextAnnounceMs = 0;
    struct Batch {
        static constexpr int kMax = 64;
        std::array<std::array<uint8_t, kMaxDatagram>, kMax> bytes;
        size_t lens[kMax];
        sockaddr_in to[kMax];
        int count = 0;
    };
    bool m_batching = false;
    Batch m_batch;
    uint8_t m_buf[kMaxDatagram] = {};     // what the unit sends, under m_lock
    uint8_t m_recvBuf[kMaxDatagram] = {}; // used by the unit's thread only
};

} // namespace kivsim
