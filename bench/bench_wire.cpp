// SPDX-License-Identifier: Apache-2.0
// The wire's limit on loopback, without the library: what any receiver and
// any stop-and-wait writer must do at the least.
//
//   bench_wire read  [--mib N] [--rcvbuf BYTES] [--peer kivsim]
//     a sendmmsg streamer of 1060-byte data datagrams (2 units of 512 bytes)
//     into a bare receive loop: clear a 1600-byte buffer, recvfrom, copy the
//     payload once into a 64 KiB block. With --peer kivsim the streamer is
//     kivsim, asked once with a bare access request.
//   bench_wire write [--mib N] [--peer kivsim]
//     stop-and-wait ping-pong of 1060-byte requests and 36-byte acks, against
//     a bare acker thread or, with --peer kivsim, against kivsim.
//   common: [--seconds S] [--kivsim PATH]
//
// The kivsim runs tell the peer's own cost apart from the library's: the
// library runs against kivsim too. Prints key=value figures; never fails on
// a time.
#include "protocol/Protocol.h"
#include "support/BenchSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kivbench;

namespace
{

constexpr int kUnitBytes = 1024;                   // 2 units of 512 bytes
constexpr int kDatagramLen = kiv::kMaxRequestSize; // 1060
constexpr int kBatch = 64;                         // kivsim's burst, too
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
const char *const kUnitAddr = "127.0.0.2";

struct Options {
    double seconds = 60;
    std::string prefix = "wire"; // figure names: wire_... or wire_kivsim_...
    std::string kivsim;          // empty: the bare peer
};

sockaddr_in Loopback(const char *addr, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = inet_addr(addr);
    return sa;
}

void SendTo(int fd, const uint8_t *buf, int len, const sockaddr_in &to)
{
    sendto(fd, buf, size_t(len), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// A request of the stream-driver protocol, as a host sends it.
int BuildRequest(uint8_t *buf, uint8_t bAccess, int64_t lba, int64_t count, const uint8_t *data,
                 int dataLen)
{
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_AccessData;
    rec.bAccess = bAccess;
    rec.qLba = lba;
    rec.qCount = count;
    rec.wUnitSize = 512;
    return kiv::BuildStrmDrvDatagram(buf, rec, data, dataLen);
}

// Streams `total` data datagrams in batches of kBatch, bounded by `seconds`.
// Only the addresses change from batch to batch; the units' bytes matter not.
void Stream(int fd, sockaddr_in to, int64_t total, double seconds, std::atomic<int64_t> *sent,
            double *cpuS)
{
    const double cpu0 = ThreadCpuS();
    std::vector<uint8_t> bufs(size_t(kBatch) * kDatagramLen);
    mmsghdr msgs[kBatch]{};
    iovec iov[kBatch]{};
    uint8_t units[kUnitBytes];
    for (int i = 0; i < kUnitBytes; ++i) {
        units[i] = uint8_t(i * 7);
    }
    kiv::StrmDrvPkt rec{};
    rec.bCmd = kiv::StrmPktCmd_Data;
    rec.qCount = 2;
    rec.wUnitSize = 512;
    for (int i = 0; i < kBatch; ++i) {
        kiv::BuildStrmDrvDatagram(bufs.data() + size_t(i) * kDatagramLen, rec, units, kUnitBytes);
        iov[i] = {bufs.data() + size_t(i) * kDatagramLen, size_t(kDatagramLen)};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    const double end = NowS() + seconds;
    int64_t n = 0;
    while (n < total && NowS() < end) {
        const int batch = int(std::min<int64_t>(kBatch, total - n));
        for (int i = 0; i < batch; ++i) {
            kiv::StoreLe64(bufs.data() + size_t(i) * kDatagramLen + kiv::kPktHdrSize + 4,
                           uint64_t((n + i) * 2));
        }
        const int r = sendmmsg(fd, msgs, unsigned(batch), 0);
        if (r > 0) {
            n += r;
            sent->store(n, std::memory_order_relaxed);
        }
    }
    sent->store(n);
    *cpuS = ThreadCpuS() - cpu0;
}

struct ReadCount {
    int64_t data = 0;
    double first = 0;
    double last = 0;
    double cpuS = 0;
};

// The bare receive loop. Ends when `expected` data datagrams arrived, when a
// unit's access result arrives, when `senderDone` is set and the socket has
// been quiet for its timeout, or at `end`.
ReadCount ReceiveLoop(int rx, int64_t expected, double end, const std::atomic<bool> &senderDone)
{
    std::vector<uint8_t> block(65536);
    uint8_t buf[kiv::kRecvBufferSize];
    ReadCount c;
    size_t off = 0;
    double cpu0 = ThreadCpuS();
    while (c.data < expected && NowS() < end) {
        std::memset(buf, 0, sizeof buf);
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0) {
            if (senderDone) {
                break; // nothing more comes: the rest was dropped
            }
            continue;
        }
        const uint8_t bCmd = n > kiv::kPktHdrSize ? buf[kiv::kPktHdrSize] : 0;
        if (bCmd == kiv::StrmPktCmd_AccessData) {
            break; // the unit's result: it sent all it will send
        }
        if (bCmd != kiv::StrmPktCmd_Data || n <= kiv::kStrmDataOffset) {
            continue;
        }
        if (c.data == 0) {
            c.first = NowS();
            cpu0 = ThreadCpuS();
        }
        std::memcpy(block.data() + off, buf + kiv::kStrmDataOffset,
                    size_t(n) - kiv::kStrmDataOffset);
        off = (off + kUnitBytes) % block.size();
        ++c.data;
        c.last = NowS();
    }
    c.cpuS = ThreadCpuS() - cpu0;
    return c;
}

void Put(const Options &opt, const char *name, double value)
{
    Figure((opt.prefix + "_" + name).c_str(), value);
}

void ReportRead(const Options &opt, const ReadCount &c, int64_t sent, uint64_t drops, int rcvbuf)
{
    const double secs = c.last - c.first;
    const double bytes = double(c.data) * kUnitBytes;
    Put(opt, "read_rcvbuf", rcvbuf);
    Put(opt, "read_sent", double(sent));
    Put(opt, "read_received", double(c.data));
    Put(opt, "read_drops", double(drops));
    Put(opt, "read_s", secs);
    Put(opt, "read_dgps", secs > 0 ? double(c.data) / secs : 0);
    Put(opt, "read_MBps", secs > 0 ? bytes / secs / 1e6 : 0);
    Put(opt, "read_cpu_s_per_gib", bytes > 0 ? c.cpuS / (bytes / kGiB) : 0);
}

int RunRead(const Options &opt, int64_t mib, int rcvbuf)
{
    int got = 0;
    const int rx = OpenUdp("127.0.0.1", 0, rcvbuf, &got);
    SetRecvTimeout(rx, 500);
    const int64_t total = mib * 1024 * 1024 / kUnitBytes;
    std::atomic<int64_t> sent{0};
    std::atomic<bool> done{false};
    double senderCpu = 0;
    const uint64_t drops0 = UdpRcvbufErrors();
    std::unique_ptr<SimProcess> sim;
    std::thread sender;
    if (opt.kivsim.empty()) {
        const int tx = OpenUdp(kUnitAddr, 0);
        sender = std::thread([&, tx] {
            Stream(tx, Loopback("127.0.0.1", LocalPort(rx)), total, opt.seconds, &sent, &senderCpu);
            done = true;
            close(tx);
        });
    } else {
        sim = std::make_unique<SimProcess>(
            opt.kivsim,
            std::vector<std::string>{"--units", "1", "--pattern-units", std::to_string(total * 2),
                                     "--duration", std::to_string(int(opt.seconds) + 10)});
        if (!sim->WaitReady(1, 5)) {
            std::fprintf(stderr, "bench_wire: kivsim did not start\n");
            return 1;
        }
        uint8_t req[kiv::kStrmDataOffset];
        const int len = BuildRequest(req, 1, 0, total * 2, nullptr, 0);
        SendTo(rx, req, len, Loopback(kUnitAddr, kiv::KIV_PORT_UNIT));
        done = true; // one request; the unit ends with its result
    }
    const ReadCount c = ReceiveLoop(rx, total, NowS() + opt.seconds + 2, done);
    if (sender.joinable()) {
        sender.join();
        Put(opt, "read_sender_cpu_s", senderCpu);
    } else {
        sent = c.data;
    }
    ReportRead(opt, c, sent.load(), UdpRcvbufErrors() - drops0, got);
    close(rx);
    return 0;
}

// The unit's side of the bare ping-pong: every request gets a 36-byte ack.
void Acker(int fd, std::atomic<bool> *stop)
{
    uint8_t buf[kiv::kRecvBufferSize];
    uint8_t ack[kiv::kStrmDataOffset];
    BuildRequest(ack, 0, 0, 0, nullptr, 0);
    while (!stop->load()) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n > 0) {
            sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    }
}

// Waits for the acknowledgement of a chunk: an access result. False on a
// timeout, after which the chunk goes again.
bool AwaitAck(int host)
{
    uint8_t buf[kiv::kRecvBufferSize];
    for (int i = 0; i < 16; ++i) {
        std::memset(buf, 0, sizeof buf);
        const ssize_t n = recv(host, buf, sizeof buf, 0);
        if (n < 0) {
            return false;
        }
        if (n > kiv::kPktHdrSize && buf[kiv::kPktHdrSize] == kiv::StrmPktCmd_AccessData) {
            return true;
        }
    }
    return false;
}

int RunWrite(const Options &opt, int64_t mib)
{
    const int64_t chunks = mib * 1024 * 1024 / kUnitBytes;
    const int host = OpenUdp("127.0.0.1", 0);
    SetRecvTimeout(host, 200);
    std::atomic<bool> stop{false};
    std::thread acker;
    std::unique_ptr<SimProcess> sim;
    sockaddr_in to{};
    if (opt.kivsim.empty()) {
        const int unit = OpenUdp(kUnitAddr, 0);
        SetRecvTimeout(unit, 100);
        to = Loopback(kUnitAddr, LocalPort(unit));
        acker = std::thread([unit, &stop] {
            Acker(unit, &stop);
            close(unit);
        });
    } else {
        sim = std::make_unique<SimProcess>(
            opt.kivsim,
            std::vector<std::string>{"--units", "1", "--pattern-units", std::to_string(chunks * 2),
                                     "--duration", std::to_string(int(opt.seconds) + 10)});
        if (!sim->WaitReady(1, 5)) {
            std::fprintf(stderr, "bench_wire: kivsim did not start\n");
            return 1;
        }
        to = Loopback(kUnitAddr, kiv::KIV_PORT_UNIT);
    }

    std::vector<uint8_t> data(size_t(chunks) * kUnitBytes);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 13);
    }
    uint8_t req[kDatagramLen];
    int64_t done = 0;
    int64_t resent = 0;
    const double t0 = NowS();
    const double cpu0 = ThreadCpuS();
    while (done < chunks && NowS() - t0 < opt.seconds) {
        // The chunk's bytes are copied into the request, as any writer must.
        const int len = BuildRequest(req, kiv::StrmPktAccess_Write, done * 2, 2,
                                     data.data() + done * kUnitBytes, kUnitBytes);
        SendTo(host, req, len, to);
        if (AwaitAck(host)) {
            ++done;
        } else {
            ++resent;
        }
    }
    const double secs = NowS() - t0;
    const double cpu = ThreadCpuS() - cpu0;
    stop = true;
    if (acker.joinable()) {
        acker.join();
    }
    Put(opt, "write_round_trips", double(done));
    Put(opt, "write_resent", double(resent));
    Put(opt, "write_s", secs);
    Put(opt, "write_rtps", double(done) / secs);
    Put(opt, "write_MBps", double(done) * kUnitBytes / secs / 1e6);
    Put(opt, "write_cpu_s_per_gib", cpu / (double(done) * kUnitBytes / kGiB));
    close(host);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    RequirePrivateNetns(argv[0]);
    const std::string mode = argc > 1 ? argv[1] : "";
    Options opt;
    opt.seconds = double(ArgInt(argc, argv, "--seconds", 60));
    if (ArgStr(argc, argv, "--peer", "") == "kivsim") {
        opt.kivsim = ArgStr(argc, argv, "--kivsim", DefaultKivsimPath());
        opt.prefix = "wire_kivsim";
    }
    if (mode == "read") {
        return RunRead(opt, ArgInt(argc, argv, "--mib", 1024),
                       int(ArgInt(argc, argv, "--rcvbuf", 100000000)));
    }
    if (mode == "write") {
        return RunWrite(opt, ArgInt(argc, argv, "--mib", 64));
    }
    std::fprintf(stderr,
                 "usage: %s read|write [--mib N] [--rcvbuf BYTES] [--peer kivsim] [--kivsim PATH] "
                 "[--seconds S]\n",
                 argv[0]);
    return 2;
}
