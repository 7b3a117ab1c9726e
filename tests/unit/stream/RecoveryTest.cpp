// SPDX-License-Identifier: Apache-2.0
// The recovery timer: its setting, its timeout estimate, and what the engine
// sends with it on. The engine's deadlines are put in the past by hand, so
// no test waits for a timeout; the floor is large enough that round trips
// measured on a busy machine stay below it and every timeout is the floor's.
#include "AccessTestFixture.h"
#include "KivSettings.h"
#include "platform/Clock.h"
#include "stream/Policy.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/ReadOnlyView.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using engtest::DataPkt;
using engtest::EngineTest;
using engtest::ResultPkt;

constexpr int32_t kFloorMs = 50;
constexpr const char *kVariable = kivsettings::kRecoveryVariable;

// ------------------------------------------------------------ the setting

struct ParseCase {
    const char *text;
    bool usable;
    int32_t ms;
};

const ParseCase kParseCases[] = {
    {"0", true, 0},       {"2", true, 2},
    {"2000", true, 2000}, {" 20\n", true, 20},
    {"020", true, 20},    {"\t7\r\n", true, 7},
    {"", false, 0},       {"  ", false, 0},
    {"2001", false, 0},   {"-1", false, 0},
    {"+5", false, 0},     {"5ms", false, 0},
    {"1e3", false, 0},    {"0x10", false, 0},
    {"5 5", false, 0},    {"99999999999999999999", false, 0},
};

TEST(RecoverySettingTest, ParsesDecimalMillisecondsInRange)
{
    for (const ParseCase &c : kParseCases) {
        int32_t ms = -1;
        EXPECT_EQ(ParseRecoveryMs(c.text, &ms), c.usable) << '"' << c.text << '"';
        if (c.usable) {
            EXPECT_EQ(ms, c.ms) << '"' << c.text << '"';
        }
    }
}

// The process's variable while the object lives (nullopt: unset).
class ScopedVariable
{
  public:
    explicit ScopedVariable(const std::optional<std::string> &value)
    {
        if (const char *old = std::getenv(kVariable))
            m_old = old;
        if (value)
            setenv(kVariable, value->c_str(), 1);
        else
            unsetenv(kVariable);
    }
    ~ScopedVariable()
    {
        if (m_old)
            setenv(kVariable, m_old->c_str(), 1);
        else
            unsetenv(kVariable);
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

  private:
    std::optional<std::string> m_old;
};

struct OpenCase {
    const char *name;
    std::optional<std::string> value;    // raw bytes of KivRecoveryMs; nullopt: missing
    std::optional<std::string> variable; // KIVAPI_RECOVERY_MS; nullopt: unset
    int32_t floorMs;
    const char *line; // the one line traced about it, or "" for none
};

const std::string kNul(1, '\0');

void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.name;
}

const OpenCase kOpenCases[] = {
    {"NothingSet", std::nullopt, std::nullopt, 0, ""},
    {"RegistryValue", "20" + kNul, std::nullopt, 20, "Recovery timer on: 20 ms (KivRecoveryMs)\n"},
    {"HandWrittenValue", "20\n", std::nullopt, 20, "Recovery timer on: 20 ms (KivRecoveryMs)\n"},
    {"Zero", "0" + kNul, std::nullopt, 0, ""},
    {"EmptyValue", kNul, std::nullopt, 0, ""},
    {"NotANumber", "fast" + kNul, std::nullopt, 0,
     "Recovery timer off: KivRecoveryMs \"fast\" is not a number of milliseconds from 0 to 2000\n"},
    {"OutOfRange", "2001" + kNul, std::nullopt, 0,
     "Recovery timer off: KivRecoveryMs \"2001\" is not a number of milliseconds from 0 to 2000\n"},
    {"Negative", "-5" + kNul, std::nullopt, 0,
     "Recovery timer off: KivRecoveryMs \"-5\" is not a number of milliseconds from 0 to 2000\n"},
    // Outside input in the trace: control bytes and quotes shown escaped.
    {"ControlBytes", "5\x1B[2J\"\n\nS=9; " + kNul, std::nullopt, 0,
     "Recovery timer off: KivRecoveryMs \"5\\x1B[2J\\x22\\x0A\\x0AS=9; \" is not a number of "
     "milliseconds from 0 to 2000\n"},
    {"FullBufferWithoutNul", std::string(32, '1'), std::nullopt, 0,
     "Recovery timer off: KivRecoveryMs \"11111111111111111111111111111111\" is not a number of "
     "milliseconds from 0 to 2000\n"},
    {"LongerThanTheBuffer", "20" + kNul + std::string(40, 'x'), std::nullopt, 0,
     "Recovery timer off: KivRecoveryMs cannot be read (error 234)\n"},
    {"VariableOverrides", "20" + kNul, "7", 7, "Recovery timer on: 7 ms (KIVAPI_RECOVERY_MS)\n"},
    {"VariableZeroTurnsItOff", "20" + kNul, "0", 0, ""},
    {"EmptyVariableLeavesTheRegistry", "20" + kNul, "", 20,
     "Recovery timer on: 20 ms (KivRecoveryMs)\n"},
    {"UnusableVariable", "20" + kNul, "soon", 0,
     "Recovery timer off: KIVAPI_RECOVERY_MS \"soon\" is not a number of milliseconds from 0 to "
     "2000\n"},
    {"LongVariableIsCut", std::nullopt, std::string(40, '9'), 0,
     "Recovery timer off: KIVAPI_RECOVERY_MS \"99999999999999999999999999999999...\" is not a "
     "number of milliseconds from 0 to 2000\n"},
};

std::string RecoveryValuePath(const kivtest::TempRegistry &reg)
{
    return reg.KeyDir() + "/" + kivsettings::kRecoveryValue;
}

std::optional<std::string> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecoveryOpenTest : public ::testing::TestWithParam<OpenCase>
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns()); }
};

// Read at Open as the adapter address is, beside it; the one line about it
// follows the listening line; the value is never written or created.
TEST_P(RecoveryOpenTest, SettingDecidesTheFloor)
{
    const OpenCase &c = GetParam();
    kivtest::LoopbackRegistry reg;
    if (c.value)
        std::ofstream(RecoveryValuePath(reg), std::ios::binary) << *c.value;
    struct stat before {
    };
    stat(RecoveryValuePath(reg).c_str(), &before);
    ScopedVariable variable(c.variable);
    kivtest::TraceCapture trace;
    CKivDataStrm s;
    ASSERT_TRUE(s.Open()) << trace.Text();
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(s).FloorMs(), c.floorMs);
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(s).On(), c.floorMs > 0);
    s.Close();

    const std::string text = trace.Text();
    if (*c.line == '\0') {
        EXPECT_EQ(trace.Count("Recovery timer"), 0) << text;
    } else {
        EXPECT_EQ(trace.Count("Recovery timer"), 1) << text;
        EXPECT_TRUE(trace.Contains(std::string("Listening on UDP Port CC47\n") + c.line)) << text;
    }
    EXPECT_EQ(ReadFile(RecoveryValuePath(reg)), c.value);
    if (c.value) {
        struct stat after {
        };
        stat(RecoveryValuePath(reg).c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the value was rewritten";
    }
    EXPECT_EQ(reg.AdapterRaw(), "127.0.0.1" + kNul);
}

INSTANTIATE_TEST_SUITE_P(Rules, RecoveryOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A host without the right to change the settings still reads this one.
TEST(RecoveryReadOnlyTest, ValueIsReadFromARegistryThatCannotBeWritten)
{
    ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
    kivtest::LoopbackRegistry reg;
    std::ofstream(RecoveryValuePath(reg), std::ios::binary) << "30" << kNul;
    ScopedVariable variable(std::nullopt);
    kivtest::ReadOnlyView view(reg.Root());
    ASSERT_FALSE(HasFailure());
    kivtest::TraceCapture trace;
    CKivDataStrm s;
    ASSERT_TRUE(s.Open()) << trace.Text();
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(s).FloorMs(), 30);
    s.Close();
}

// ------------------------------------------------------------ the estimate

TEST(RecoveryEstimateTest, SmoothedRoundTripPlusFourVariations)
{
    RttEstimator e; // in microseconds
    EXPECT_EQ(e.TimeoutUs(), 0);
    e.Sample(100); // first: smoothed 100, variation 50
    EXPECT_EQ(e.TimeoutUs(), 300);
    e.Sample(100); // variation 3/4 of 50
    EXPECT_EQ(e.TimeoutUs(), 250);
    e.Sample(20); // variation (3 * 37.5 + 80) / 4 = 48.125, smoothed 90
    EXPECT_EQ(e.TimeoutUs(), 283);
    RttEstimator zero;
    zero.Sample(0);
    EXPECT_EQ(zero.TimeoutUs(), 1); // the clock's granularity at least
}

TEST(RecoveryEstimateTest, FloorBacksOffDoublingUpToThePollInterval)
{
    RecoveryTimer t;
    t.Configure(300);
    t.OnOperationStart(0, true);
    std::vector<int64_t> seen;
    for (int i = 0; i < 6; ++i) {
        seen.push_back(t.TimeoutUs() / 1000);
        t.OnRecoverySent(0, RecoveryTimer::Due::Chunk);
    }
    const int64_t ceiling = policy::kRecoveryCeilingMs;
    EXPECT_EQ(seen, (std::vector<int64_t>{300, 600, 1200, ceiling, ceiling, ceiling}));
    EXPECT_EQ(t.DeadlineUs(), ceiling * 1000);
}

// An answer to a request sent twice may be to either send: no sample, and
// the longer timeout stays until a request sent once is answered.
TEST(RecoveryEstimateTest, AnswersToRequestsSentAgainGiveNoSample)
{
    RecoveryTimer t;
    t.Configure(10);
    t.OnOperationStart(0, true);
    t.OnRequestSent(0);
    t.OnRecoverySent(0, RecoveryTimer::Due::Chunk);
    t.OnChunkAnswered(500000); // 500 ms after the first send, or after the second?
    EXPECT_EQ(t.TimeoutUs(), 20000);
    t.OnRequestSent(1000000);
    t.OnChunkAnswered(1400000); // sent once: a sample of 400 ms, and the backing off ends
    EXPECT_EQ(t.TimeoutUs(), 1200000);
}

// A unit that pauses between its datagrams is given that long at least.
TEST(RecoveryEstimateTest, PausesBetweenDatagramsCount)
{
    RecoveryTimer t;
    t.Configure(5);
    t.OnOperationStart(0, false);
    t.OnInOrderData(1000); // a round trip of 1 ms
    EXPECT_EQ(t.TimeoutUs(), 5000);
    for (int64_t ms = 1; ms <= 1001; ms += 100)
        t.OnInOrderData(ms * 1000);
    EXPECT_GE(t.TimeoutUs(), 100000);
    EXPECT_LT(t.TimeoutUs(), 400000);
}

// ------------------------------------------------------------ the engine

class RecoveryEngineTest : public EngineTest
{
  protected:
    RecoveryEngineTest()
    {
        KivDataStrmTestSeam::Recovery(strm).Configure(kFloorMs);
        // Status polls far ahead: each turn sends only what the timer adds.
        KivDataStrmTestSeam::PollDeadlineMs(strm).store(plat::MonotonicMs() + 600000);
    }
    // The recovery deadline passed, as though the timeout had gone by.
    void Overdue() { KivDataStrmTestSeam::Recovery(strm).Arm(plat::MonotonicUs() - 100000000); }
    kiv::StrmDrvPkt LastSent() { return Sent().back().Record(); }

    std::vector<uint8_t> Source(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(i * 7 + 3);
        return v;
    }
    void Ack(int64_t lba, int64_t count) { Feed(ResultPkt(0, lba, count)); }
};

// The re-request after a gap is asked again, from the first missing address,
// with a longer wait each time, traced like the re-request with its reason.
TEST_F(RecoveryEngineTest, ReadAsksAgainWhileNoDataComeInOrder)
{
    ASSERT_EQ(Read(0, 12), 0);
    Feed(DataPkt(0, 2));
    for (int64_t lba = 4; lba < 10; lba += 2)
        Feed(DataPkt(lba, 2)); // 2..3 lost: three datagrams past them, the re-request
    ASSERT_EQ(SentCount(), 2u);
    EXPECT_NE(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(SentCount(), 2u) << "not yet due";

    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        trace.Clear();
        Overdue();
        KivDataStrmTestSeam::TimerStep(strm);
        KivDataStrmTestSeam::TimerStep(strm); // one per turn, and the next is not due yet
        lines.push_back(trace.Text());
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"\nRecovery request: no data in order for 50 ms; s",
                                        "\nRecovery request: no data in order for 100 ms; s",
                                        "\nRecovery request: no data in order for 200 ms; s"}));
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 5u);
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(sent[i].bytes, sent[1].bytes) << "the re-request's own datagram";
    EXPECT_EQ(+sent[1].Record().qLba, 2);
    EXPECT_EQ(+sent[1].Record().qCount, 10);
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 3u);
    EXPECT_EQ(strm.Counters().nReRequests.load(), 1u);

    // Data in order end the waiting; the read completes exactly, the data
    // kept past the gap among them, and their copies in the answer ignored.
    for (int64_t lba = 2; lba < 12; lba += 2)
        Feed(DataPkt(lba, 2));
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {12}), 12);
    EXPECT_EQ(SentCount(), 5u);
}

// A host that fell behind still holds the stream the unit sent before it
// heard the re-request; the answer is queued behind it. While that stream
// goes on, the wait starts anew; once the unit's datagrams break off without
// the answer's first units, the timer asks again when the wait is over.
TEST_F(RecoveryEngineTest, WaitLastsWhileTheOldStreamStillComes)
{
    ASSERT_EQ(Read(0, 40), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(4, 2)); // 2..3 lost: with the next two, the re-request for 2..39
    for (int64_t lba = 6; lba < 20; lba += 2) {
        Overdue();
        Feed(DataPkt(lba, 2)); // the old stream goes on
        KivDataStrmTestSeam::TimerStep(strm);
    }
    EXPECT_EQ(SentCount(), 2u) << "asked again while the old stream still came";
    EXPECT_GT(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), plat::MonotonicUs());

    Feed(DataPkt(4, 2)); // the unit began anew, and its 2..3 were lost
    Overdue();
    Feed(DataPkt(6, 2)); // the new stream goes on: it will not bring 2..3
    KivDataStrmTestSeam::TimerStep(strm);
    ASSERT_EQ(SentCount(), 3u);
    EXPECT_EQ(Sent()[2].bytes, Sent()[1].bytes);
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 1u);
}

// However long the old stream goes on, each of its datagrams starts the wait
// anew: a unit that serves requests in turn sends the whole rest of it
// before it answers the re-request, and each ask meanwhile would cost that
// much again. Once it has ended (its answer comes) and nothing follows, the
// rest is asked for once.
TEST_F(RecoveryEngineTest, AnOldStreamThatGoesOnIsWaitedOut)
{
    ASSERT_EQ(Read(0, 400), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(4, 2)); // 2..3 lost: with the next two, the re-request for 2..399
    for (int64_t lba = 6; lba < 400; lba += 2) {
        Overdue();
        Feed(DataPkt(lba, 2));
        KivDataStrmTestSeam::TimerStep(strm);
    }
    Feed(ResultPkt(0)); // the old stream's end
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(SentCount(), 2u);
    Overdue();
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(SentCount(), 3u);
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 1u);
}

TEST_F(RecoveryEngineTest, InOrderDataBeforeTheDeadlineSendNothingMore)
{
    ASSERT_EQ(Read(0, 12), 0);
    Feed(DataPkt(0, 2));
    for (int64_t lba = 4; lba < 10; lba += 2)
        Feed(DataPkt(lba, 2));
    ASSERT_EQ(SentCount(), 2u);
    Feed(DataPkt(2, 2)); // the answer to the re-request
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 0u);
}

// Before the unit's first datagram the timer stays out of it: a unit slow
// to start gets only what it gets without the timer.
TEST_F(RecoveryEngineTest, NothingBeforeTheFirstDatagram)
{
    ASSERT_EQ(Read(0, 8), 0);
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    Feed(ResultPkt(0)); // an answer without data: asked once more, as without the timer
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    for (int i = 0; i < 5; ++i)
        KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 0u);

    ASSERT_EQ(Write(100, 6, 512, Source(512 * 6).data()), 0);
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
}

// The unit says it is done while units are missing (the last datagrams were
// lost): the rest is asked for at once, not at the next status poll.
TEST_F(RecoveryEngineTest, AnswerWithUnitsMissingAsksForTheRestAtOnce)
{
    ASSERT_EQ(Read(0, 8), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(2, 2));
    trace.Clear();
    Feed(ResultPkt(0));
    EXPECT_EQ(trace.Text(), "\nStrmPktCmd_AccessData Response Error: 0\n"
                            "\nRecovery request: the answer ended with 4 units missing; \nS=4; ");
    ASSERT_EQ(SentCount(), 2u);
    EXPECT_EQ(+LastSent().qLba, 4);
    EXPECT_EQ(+LastSent().qCount, 4);
    EXPECT_EQ(+LastSent().wFlags, kiv::kFlagRepeat);
    EXPECT_NE(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0)
        << "the request itself may be lost";
    Feed(DataPkt(4, 2));
    Feed(DataPkt(6, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {8}), 8);
}

// A re-request that is out and not yet overdue is waited for; an overdue
// one is not.
TEST_F(RecoveryEngineTest, AnswerWithUnitsMissingWaitsForARequestOnItsWay)
{
    ASSERT_EQ(Read(0, 12), 0);
    Feed(DataPkt(0, 2));
    for (int64_t lba = 4; lba < 10; lba += 2)
        Feed(DataPkt(lba, 2)); // the re-request for 2..11
    Feed(ResultPkt(0));        // the end of the stream it replaced
    EXPECT_EQ(SentCount(), 2u);
    Overdue();
    Feed(ResultPkt(0));
    ASSERT_EQ(SentCount(), 3u);
    EXPECT_EQ(Sent()[2].bytes, Sent()[1].bytes);
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 1u);
}

// Data that overtook the datagram before them are kept until it comes, and
// the read goes on from them; only a gap that three datagrams passed, or one
// still open when the unit says it is done, is a loss. Each case: the order
// the read's datagrams of 2 units arrive in before the unit's answer, and the
// requests the read sent by then; every read ends exact and in order.
struct ArrivalCase {
    const char *name;
    std::vector<int64_t> lbas;
    size_t requests;
    int64_t askedFrom; // the first missing unit, asked for again
    uint64_t dropped;  // copies: kept data are not dropped
};

class RecoveryArrivalTest : public RecoveryEngineTest,
                            public ::testing::WithParamInterface<ArrivalCase>
{
};

TEST_P(RecoveryArrivalTest, ReadEndsExactWithTheRequestsShown)
{
    const ArrivalCase &c = GetParam();
    ASSERT_EQ(Read(0, 16), 0);
    for (int64_t lba : c.lbas)
        Feed(DataPkt(lba, 2));
    Feed(ResultPkt(0));
    ASSERT_EQ(SentCount(), c.requests);
    if (c.requests > 1) {
        EXPECT_EQ(+LastSent().qLba, c.askedFrom);
        for (int64_t lba = c.askedFrom; lba < 16; lba += 2)
            Feed(DataPkt(lba, 2)); // the answer, from there on
        Feed(ResultPkt(0));
    }
    EXPECT_EQ(strm.GetStatus(), 0);
    EXPECT_EQ(CheckBlocks(0, {16}), 16);
    EXPECT_EQ(strm.Counters().nDataStored.load(), 8u) << "each datagram stored once";
    EXPECT_EQ(strm.Counters().nDataDropped.load(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, RecoveryArrivalTest,
    ::testing::Values(ArrivalCase{"InOrder", {0, 2, 4, 6, 8, 10, 12, 14}, 1, 0, 0},
                      ArrivalCase{"Swapped", {0, 4, 2, 6, 8, 10, 12, 14}, 1, 0, 0},
                      ArrivalCase{"TwoBehind", {0, 4, 6, 2, 8, 10, 12, 14}, 1, 0, 0},
                      ArrivalCase{"Overlapping", {0, 4, 8, 2, 6, 12, 10, 14}, 1, 0, 0},
                      ArrivalCase{"LastFirst", {14, 0, 2, 4, 6, 8, 10, 12}, 1, 0, 0},
                      ArrivalCase{
                          "CopiesBehindAndAhead", {0, 0, 4, 4, 2, 2, 6, 8, 10, 12, 14}, 1, 0, 3},
                      ArrivalCase{"LostThreePassed", {0, 4, 6, 8}, 2, 2, 3},
                      ArrivalCase{"LostNearTheEnd", {0, 2, 4, 6, 8, 10, 14}, 2, 12, 1}),
    [](const ::testing::TestParamInfo<ArrivalCase> &info) { return info.param.name; });

// A unit seen to begin anew on a request stops the old stream within a
// round trip; when that stream still comes past the timeout after the next
// request for the rest, that request was lost, and goes again at once. How
// the unit answered the first request for the rest decides; the engine runs
// on a clock of the test's own.
struct ServesCase {
    const char *name;
    int64_t answerAfterUs;     // the first request's answer came this long after it
    bool bOldStreamEndedFirst; // ... behind the end of the stream it replaced
    bool bAskedAtOnce;
};

class RecoveryServesTest : public RecoveryEngineTest,
                           public ::testing::WithParamInterface<ServesCase>
{
  protected:
    RecoveryServesTest()
    {
        KivDataStrmTestSeam::ClockHook(strm) = [](void *p) { return *static_cast<int64_t *>(p); };
        KivDataStrmTestSeam::ClockHookCtx(strm) = &nowUs;
    }
    void FeedAt(int64_t us, int64_t lba)
    {
        nowUs = us;
        Feed(DataPkt(lba, 2));
    }
    int64_t nowUs = 1000000;
};

TEST_P(RecoveryServesTest, LostRequestGoesAgainAtOnceOnlyForAUnitSeenToBeginAnew)
{
    const ServesCase &c = GetParam();
    const int64_t t0 = nowUs;
    ASSERT_EQ(Read(0, 400), 0);
    FeedAt(t0 + 100, 0);
    for (int64_t lba = 4; lba < 10; lba += 2)
        FeedAt(t0 + 200, lba); // 2..3 lost: the request for the rest
    ASSERT_EQ(SentCount(), 2u);
    // The old stream after it, up to the answer.
    int64_t old = 10;
    for (int64_t us = 300; us < c.answerAfterUs + 200; us += 5000, old += 2)
        FeedAt(t0 + us, old);
    if (c.bOldStreamEndedFirst) {
        nowUs = t0 + 400;
        Feed(ResultPkt(0));
    }
    for (int64_t lba = 2; lba < old + 10; lba += 2)
        FeedAt(t0 + 200 + c.answerAfterUs, lba); // the answer from 2 on
    ASSERT_EQ(SentCount(), 2u);

    const int64_t t1 = nowUs;
    const int64_t gap = old + 10; // lost, and the request for the rest, too
    for (int64_t lba = gap + 2; lba < gap + 8; lba += 2)
        FeedAt(t1 + 100, lba);
    ASSERT_EQ(SentCount(), 3u);
    EXPECT_EQ(+Sent()[2].Record().qLba, gap);
    // The old stream goes on, a datagram every 5 ms: within the timeout (the
    // floor, 50 ms) nothing is asked.
    int64_t lba = gap + 8;
    for (int k = 1; k <= 10; ++k, lba += 2)
        FeedAt(t1 + 100 + k * 5000, lba);
    EXPECT_EQ(SentCount(), 3u);
    trace.Clear();
    FeedAt(t1 + 100 + 11 * 5000, lba);
    if (!c.bAskedAtOnce) {
        EXPECT_EQ(SentCount(), 3u);
        return;
    }
    ASSERT_EQ(SentCount(), 4u);
    EXPECT_EQ(Sent()[3].bytes, Sent()[2].bytes);
    EXPECT_EQ(trace.Text(),
              "\nRecovery request: the stream it replaces still comes after 55 ms; s");
    FeedAt(t1 + 100 + 12 * 5000, lba + 2);
    EXPECT_EQ(SentCount(), 4u) << "once, not for every datagram of the old stream";
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RecoveryServesTest,
    ::testing::Values(ServesCase{"BeganAnew", 1000, false, true},
                      ServesCase{"AnsweredPastTheTimeout", 80000, false, false},
                      ServesCase{"AnsweredAfterTheOldStreamsEnd", 1000, true, false}),
    [](const ::testing::TestParamInfo<ServesCase> &info) { return info.param.name; });

// A write to a unit seen to echo its chunks: the chunk in flight goes again,
// byte for byte; the second answer to it is the stale one, so no chunk is
// skipped.
TEST_F(RecoveryEngineTest, WriteSendsTheChunkInFlightAgain)
{
    const auto src = Source(512 * 10);
    ASSERT_EQ(Write(100, 10, 512, src.data()), 0);
    Ack(100, 2);
    Ack(102, 2);
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0)
        << "the first two chunks' echoes prove nothing";
    Ack(104, 2);
    ASSERT_EQ(SentCount(), 4u);
    EXPECT_NE(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    trace.Clear();
    Overdue();
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(trace.Text(), "\nRecovery request: no acknowledgement for 50 ms; s");
    ASSERT_EQ(SentCount(), 5u);
    EXPECT_EQ(Sent()[4].bytes, Sent()[3].bytes);
    Ack(106, 2); // answers one of the two sends
    ASSERT_EQ(SentCount(), 6u);
    EXPECT_EQ(+LastSent().qLba, 108);
    trace.Clear();
    Ack(106, 2); // answers the other
    EXPECT_EQ(trace.Text(), "\nStale StrmPktCmd_AccessData Response ignored: LBA=106 Count=2\n");
    EXPECT_EQ(SentCount(), 6u);
    Ack(108, 2);
    EXPECT_EQ(strm.GetStatus(), 0);
    const auto sent = Sent();
    std::vector<uint8_t> carried;
    for (size_t i = 0; i < sent.size(); ++i) {
        if (i != 4) // the chunk sent again
            carried.insert(carried.end(), sent[i].bytes.begin() + 36, sent[i].bytes.end());
    }
    EXPECT_EQ(carried, src);
}

// A unit whose acknowledgements carry fields of their own cannot show which
// send an answer is for: its chunks are not sent again early.
TEST_F(RecoveryEngineTest, WriteToAUnitThatDoesNotEchoIsLeftAlone)
{
    const auto src = Source(512 * 8);
    ASSERT_EQ(Write(100, 8, 512, src.data()), 0);
    Ack(0, 0);
    Ack(0, 0);
    ASSERT_EQ(SentCount(), 3u);
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    Overdue();
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(SentCount(), 3u);
    EXPECT_EQ(strm.Counters().nRecoveryRequests.load(), 0u);
}

// Off, the engine is what it was: nothing is armed and nothing traced.
TEST_F(RecoveryEngineTest, OffSendsAndTracesNothingOfItsOwn)
{
    KivDataStrmTestSeam::Recovery(strm).Configure(0);
    ASSERT_EQ(Read(0, 8), 0);
    Feed(DataPkt(0, 2));
    Feed(DataPkt(4, 2));
    Feed(DataPkt(6, 2));
    Feed(ResultPkt(0));
    EXPECT_EQ(KivDataStrmTestSeam::Recovery(strm).DeadlineUs(), 0);
    KivDataStrmTestSeam::TimerStep(strm);
    EXPECT_EQ(SentCount(), 2u);
    EXPECT_EQ(trace.Count("Recovery"), 0);
    EXPECT_EQ(KivDataStrmTestSeam::TimerPauseMs(strm), 10u);
}

// The timer's turn ends early when a recovery falls due before its end.
TEST_F(RecoveryEngineTest, TurnIsShortenedOnlyForADeadline)
{
    EXPECT_EQ(KivDataStrmTestSeam::TimerPauseMs(strm), 10u);
    ASSERT_EQ(Read(0, 8), 0);
    Feed(DataPkt(0, 2));
    EXPECT_EQ(KivDataStrmTestSeam::TimerPauseMs(strm), 10u);
    Feed(DataPkt(4, 2));
    Overdue();
    EXPECT_EQ(KivDataStrmTestSeam::TimerPauseMs(strm), 1u);
}

} // namespace
