// SPDX-License-Identifier: Apache-2.0
// A unit whose data run past the top of the 64-bit LBA space: asked for a
// read that ends at or below the largest address, it streams on past it, so
// that the library's last block starts at an address that has wrapped round
// to a negative one. kivctl must keep exactly the read's units and compute
// nothing that overflows (the sanitizer build turns an overflow into a
// failure).
#include "KivctlFixture.h"
#include "Wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kivctltest
{
namespace
{

// One unit at 127.0.0.2 that answers discovery and reads, in datagrams of
// three units, and sends `extraDatagrams` more past each read's end. Bounded: it stops after
// 20 s or 20000 datagrams sent, whichever comes first.
class RunOnUnit
{
  public:
    explicit RunOnUnit(int extraDatagrams) : m_extra(extraDatagrams)
    {
        m_hear = Bound(INADDR_ANY);
        m_unit = Bound(0x7F000002u);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RunOnUnit()
    {
        m_stop = true;
        m_thread.join();
        close(m_hear);
        close(m_unit);
    }
    bool Ok() const { return m_hear >= 0 && m_unit >= 0; }

  private:
    static int Bound(uint32_t addr)
    {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kiv::KIV_PORT_UNIT);
        a.sin_addr.s_addr = htonl(addr);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }

    void Send(const uint8_t *buf, int len, const sockaddr_in &to)
    {
        ++m_sent;
        sendto(m_unit, buf, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
    }

    void Stream(const kiv::StrmDrvPkt &req, const sockaddr_in &to)
    {
        uint8_t buf[kivsim::kMaxDatagram];
        const int64_t total = req.qCount + kUnitsPerDatagram * m_extra;
        for (int64_t i = 0; i < total && m_sent < kMaxSent; i += kUnitsPerDatagram) {
            kiv::StrmDrvPkt rec{};
            rec.bCmd = kiv::StrmPktCmd_Data;
            // The unit's addresses wrap round as 64-bit numbers do.
            rec.qLba = static_cast<int64_t>(static_cast<uint64_t>(req.qLba) + uint64_t(i));
            rec.qCount = kUnitsPerDatagram;
            rec.wUnitSize = 512;
            for (int u = 0; u < kUnitsPerDatagram; ++u) { // one at a time: addresses may wrap
                const auto lba = static_cast<int64_t>(static_cast<uint64_t>(rec.qLba) + u);
                kivsim::FillPattern(lba, 1, 512, buf + kiv::kStrmDataOffset + 512 * u);
            }
            Send(
                buf,
                kivsim::BuildStrmDrv(buf, rec, buf + kiv::kStrmDataOffset, 512 * kUnitsPerDatagram),
                to);
        }
        Send(buf, kivsim::BuildResult(buf, kiv::StrmPktCmd_AccessData, req, 0), to);
    }

    void Serve()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint8_t buf[kivsim::kMaxDatagram];
        while (!m_stop && m_sent < kMaxSent && std::chrono::steady_clock::now() < end) {
            pollfd fds[2] = {{m_hear, POLLIN, 0}, {m_unit, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) {
                continue;
            }
            for (const pollfd &p : fds) {
                if ((p.revents & POLLIN) == 0) {
                    continue;
                }
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = recvfrom(p.fd, buf, sizeof buf, 0,
                                           reinterpret_cast<sockaddr *>(&from), &fromLen);
                if (n <= 0 || (ntohl(from.sin_addr.s_addr) >> 24) != 127) {
                    continue;
                }
                const kivsim::Heard h = kivsim::ParseHeard(buf, static_cast<int>(n));
                if (h.type == kiv::PktType_ServiceReq &&
                    h.serviceCmd == kiv::kServiceCmd_DiscoverService) {
                    const std::vector<uint8_t> a = kivsim::BuildAnnouncement(m_cfg);
                    Send(a.data(), static_cast<int>(a.size()), from);
                } else if (h.type == kiv::PktType_StrmDrv &&
                           h.rec.bCmd == kiv::StrmPktCmd_AccessData && h.rec.wUnitSize == 512 &&
                           h.rec.bAccess != kiv::StrmPktAccess_Write &&
                           h.rec.bAccess != kiv::StrmPktAccess_SummaryMap) {
                    Stream(h.rec, from);
                } else if (h.type == kiv::PktType_StrmDrv && h.rec.bCmd == kiv::StrmPktCmd_Cancel) {
                    Send(buf, kivsim::BuildResult(buf, kiv::StrmPktCmd_Cancel, h.rec, 0), from);
                }
            }
        }
    }

    static constexpr int kMaxSent = 20000;
    // Three units fit a datagram that the library takes: the last one of a
    // read may then run two units past its end, over the top of the space.
    static constexpr int kUnitsPerDatagram = 3;
    const int m_extra;
    kivsim::UnitConfig m_cfg = kivsim::DefaultUnit(0);
    int m_hear = -1;
    int m_unit = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

TEST_F(KivctlTest, ReadsEndingAtTheLargestAddressKeepTheirOwnUnits)
{
    RunOnUnit unit(8);
    ASSERT_TRUE(unit.Ok());
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t lba;
        int64_t count;
    };
    // The first is the read that was seen to overflow: its block of 128
    // units fills at the largest address, so the next unit of its last
    // datagram starts a block at the wrapped address. The others end one
    // short of the top in other places of a block, and a block away from it.
    const Case cases[] = {{kMax - 127, 127}, {kMax - 1, 1}, {kMax - 300, 300}, {kMax - 130, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lba) + " + " + std::to_string(c.count));
        const std::string name = "top" + std::to_string(c.count) + ".img";
        const RunResult r = Kivctl({"read", "127.0.0.2", "--lba", std::to_string(c.lba), "--count",
                                    std::to_string(c.count), "-o", name});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<uint8_t> expected(static_cast<size_t>(c.count) * 512);
        kivsim::FillPattern(c.lba, c.count, 512, expected.data());
        EXPECT_EQ(ReadFile(name), Bytes(expected));
        EXPECT_EQ(MapRuns(name + ".map"),
                  (std::vector<MapRun>{{0, static_cast<uint64_t>(c.count) * 512, '+'}}));
    }
}

} // namespace
} // namespace kivctltest
