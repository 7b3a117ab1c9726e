// SPDX-License-Identifier: Apache-2.0
// What a peer on the LAN can make the engine do, in the engine's own time
// (a clock of the test's): idle status reports sent over and over, and a
// registry filled with made-up addresses. Each table's cases share one
// shape; the datagrams are built as a peer sends them.
#include "AccessTestFixture.h"
#include "EngineTestPeer.h"
#include "stream/Policy.h"
#include "stream/QueueSetting.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

namespace
{

using engtest::StatusPkt;

constexpr int64_t kMs = 1000; // of the engine's clock, which counts microseconds

class PeerLimitsTest : public engtest::EngineTest
{
  protected:
    PeerLimitsTest()
    {
        KivDataStrmTestSeam::ClockHook(strm) = &Clock;
        KivDataStrmTestSeam::ClockHookCtx(strm) = this;
    }
    static int64_t Clock(void *pCtx) { return static_cast<PeerLimitsTest *>(pCtx)->m_nNowUs; }
    void At(int64_t nMs) { m_nNowUs = kStartUs + nMs * kMs; }

    size_t AccessRequests()
    {
        size_t n = 0;
        for (const auto &d : Sent())
            n += d.Record().bCmd == kiv::StrmPktCmd_AccessData ? 1 : 0;
        return n;
    }

    void Announce(uint32_t nUnit)
    {
        uint8_t abBuf[kiv::kRecvBufferSize] = {};
        const auto d = enginetest::Announcement(enginetest::InfoRecord("U", nUnit));
        std::memcpy(abBuf, d.data(), d.size());
        plat::SockAddrIn from = enginetest::Loopback(0, kiv::KIV_PORT_UNIT);
        from.sin_addr = plat::HostToNet32(0x0A000000u + nUnit); // 10.0.0.0 and up
        KivDataStrmTestSeam::HandleDatagram(strm, abBuf, static_cast<int>(d.size()), from);
    }

    static constexpr int64_t kStartUs = int64_t{1000000} * 100000; // a day in
    int64_t m_nNowUs = kStartUs;
};

// ---- idle reports: at most one resend per gap and operation

struct IdleEvent {
    int64_t atMs;
    bool bNewRead; // a new read starts instead of a report coming
};

struct IdleCase {
    const char *name;
    std::vector<IdleEvent> events;
    size_t resends; // access requests beyond each read's first
};

void PrintTo(const IdleCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<IdleEvent> Flood(int64_t fromMs, int64_t toMs, int n)
{
    std::vector<IdleEvent> v;
    for (int i = 0; i < n; ++i)
        v.push_back({fromMs + (toMs - fromMs) * i / n, false});
    return v;
}

constexpr int64_t kGap = policy::kIdleResendGapMs;

const IdleCase kIdleCases[] = {
    {"OneReport", {{0, false}}, 1},
    {"FloodWithinTheGap", Flood(0, kGap, 5000), 1},
    {"OneAtTheGapsEnd", {{0, false}, {kGap - 1, false}, {kGap, false}}, 2},
    {"FloodOverTenGaps", Flood(0, 10 * kGap, 20000), 10},
    {"ANewReadIsAnsweredAtOnce", {{0, false}, {5, true}, {6, false}, {7, false}}, 2},
};

class IdleReportTest : public PeerLimitsTest, public ::testing::WithParamInterface<IdleCase>
{
};

TEST_P(IdleReportTest, ResendsOncePerGap)
{
    At(0);
    ASSERT_EQ(Read(100, 1 << 17), 0);
    size_t reads = 1;
    for (const IdleEvent &e : GetParam().events) {
        At(e.atMs);
        if (e.bNewRead) {
            ASSERT_EQ(strm.CancelCurrentOperation(), 0);
            ASSERT_EQ(Read(100, 1 << 17), 0);
            ++reads;
        } else {
            Feed(StatusPkt(1));
        }
    }
    EXPECT_EQ(AccessRequests() - reads, GetParam().resends);
    // Every resend asks for what the read still misses: all of it here.
    for (const auto &d : Sent()) {
        if (d.Record().bCmd == kiv::StrmPktCmd_AccessData) {
            EXPECT_EQ(+d.Record().qLba, 100);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Peer, IdleReportTest, ::testing::ValuesIn(kIdleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the registry: the room kept for answers to our own discovery

struct RegistryCase {
    const char *name;
    uint32_t listed;       // units listed by the flood, before the newcomer comes
    int64_t floodAtMs;     // when the flood came
    int64_t broadcastAtMs; // our discovery (kNone: none)
    int64_t announceAtMs;  // the newcomer's announcement
    bool newcomerListed;
};

void PrintTo(const RegistryCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uint32_t kUnasked = policy::kMaxUnits;
constexpr uint32_t kCap = policy::kRegistryCap;
constexpr int64_t kWindow = policy::kAnswerWindowMs;
constexpr int64_t kNone = INT64_MIN;
constexpr int64_t kHourAgo = -3600 * 1000;

const RegistryCase kRegistryCases[] = {
    {"UnaskedWhileThereIsRoom", kUnasked - 1, kHourAgo, kNone, 0, true},
    {"UnaskedOnceTheUnaskedRoomIsFull", kUnasked, kHourAgo, kNone, 0, false},
    {"AnswerToOurDiscovery", kUnasked, kHourAgo, 0, 1, true},
    {"AnswerAtTheWindowsEnd", kUnasked, kHourAgo, 0, kWindow, true},
    {"AnnouncedAfterTheWindow", kUnasked, kHourAgo, 0, kWindow + 1, false},
    {"AnnouncedBeforeOurDiscovery", kUnasked, kHourAgo, 10, 5, false},
    // The flood came while the answers to a discovery were awaited: that
    // discovery opens no kept room, for the flood nor for anyone.
    {"DiscoverySentBeforeTheFlood", kUnasked, 0, -1, 1, false},
    {"AnswerOnceTheKeptRoomIsFull", kCap, kHourAgo, 0, 1, false},
};

class RegistryRoomTest : public PeerLimitsTest, public ::testing::WithParamInterface<RegistryCase>
{
  protected:
    // The flood: unasked first, then as many answers as a discovery of its
    // own lets into the kept room. The registry's own announcements come
    // from 10.0.0.0 and up.
    void FloodAt(int64_t nMs, uint32_t listed)
    {
        At(nMs);
        for (uint32_t i = 0; i < std::min(listed, kUnasked); ++i)
            Announce(i);
        if (listed > kUnasked) {
            ASSERT_EQ(strm.BroadcastDiscoverService(), 0);
            for (uint32_t i = kUnasked; i < listed; ++i)
                Announce(i);
        }
        ASSERT_EQ(strm.GetNumberOfKIVs(), static_cast<int32_t>(listed));
    }
};

TEST_P(RegistryRoomTest, NewcomerListedOnlyWhereThereIsRoomForIt)
{
    const RegistryCase &c = GetParam();
    // The three events in their order of time.
    std::vector<std::pair<int64_t, int>> events{{c.floodAtMs, 0}, {c.announceAtMs, 2}};
    if (c.broadcastAtMs != kNone)
        events.emplace_back(c.broadcastAtMs, 1);
    std::sort(events.begin(), events.end());
    for (const auto &[atMs, what] : events) {
        At(atMs);
        if (what == 0) {
            ASSERT_NO_FATAL_FAILURE(FloodAt(atMs, c.listed));
            trace.Clear();
        } else if (what == 1) {
            ASSERT_EQ(strm.BroadcastDiscoverService(), 0);
        } else {
            Announce(0x10000);
        }
    }
    EXPECT_EQ(strm.GetNumberOfKIVs(), static_cast<int32_t>(c.listed + (c.newcomerListed ? 1 : 0)));
    // A unit that is not listed gets no unit line; the limit is traced once.
    EXPECT_EQ(trace.Count("KIV v"), c.newcomerListed ? 1 : 0);
    EXPECT_EQ(trace.Count("registry full"), c.newcomerListed ? 0 : 1);
    Announce(0x10001);
    EXPECT_LE(trace.Count("registry full"), 1);
    // Units already listed still take new records, whatever the room.
    Announce(0);
    std::vector<uint8_t> info(kiv::kKivInfoSize);
    ASSERT_TRUE(strm.GetKivInfo(0, info.data()));
    EXPECT_EQ(info, enginetest::InfoRecord("U", 0));
}

INSTANTIATE_TEST_SUITE_P(Peer, RegistryRoomTest, ::testing::ValuesIn(kRegistryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the queue's bound as a host sets it

struct QueueSettingCase {
    const char *text;
    bool ok;
    int32_t blocks;
};

TEST(QueueSetting, TakesACountInRangeAndNothingElse)
{
    const QueueSettingCase cases[] = {
        {"16", true, 16},         {" 4096\n", true, 4096},
        {"2", true, 2},           {"65375", true, KIV_MAX_BLOCKS},
        {"1", false, 0},          {"0", false, 0},
        {"65376", false, 0},      {"999999999", false, 0},
        {"1234567890", false, 0}, {"-5", false, 0},
        {"16 blocks", false, 0},  {"", false, 0},
        {"0x10", false, 0},       {"1 6", false, 0},
    };
    for (const QueueSettingCase &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t n = 0;
        EXPECT_EQ(ParseQueueBlocks(c.text, &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.blocks);
        }
    }
}

TEST(QueueSetting, AValueThatCannotBeUsedKeepsTheDefault)
{
    kivtest::TraceCapture trace;
    SettingText absent;
    EXPECT_EQ(SettleQueueBlocks(absent), policy::kQueueBlocksDefault);
    SettingText typo{SettingText::Kind::Text, 0, "4O96\n\x1B[2J"};
    EXPECT_EQ(SettleQueueBlocks(typo), policy::kQueueBlocksDefault);
    EXPECT_TRUE(trace.Contains("is not a number of blocks"));
    EXPECT_FALSE(trace.Contains("\x1B")) << "the text is outside input";
    SettingText set{SettingText::Kind::Text, 0, "64"};
    EXPECT_EQ(SettleQueueBlocks(set), 64);
}

} // namespace
