// SPDX-License-Identifier: Apache-2.0
// The C++ wrapper against simulated units: the shared library through
// KivAPI.hpp only, the units in this process (kivsim_core) so that the test
// can read what they received. Private network namespace, library bound to
// 127.0.0.1, units on 127.0.0.2 and up.
#include "KivSettings.h"
#include "Sim.h"
// After Sim.h: the wrapper's namespace is the protocol records' too.
#include "KivAPI.hpp"
#include "support/TempRegistry.h"
#include "support/TestNet.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using kiv::errc;
using std::chrono::milliseconds;

constexpr int kCmdAccess = 2;
constexpr int kCmdCancel = 5;

std::vector<uint8_t> Pattern(int64_t lba, int64_t count, int unitSize = 512)
{
    std::vector<uint8_t> v(static_cast<size_t>(count * unitSize));
    kivsim::FillPattern(lba, count, unitSize, v.data());
    return v;
}

class WrapperTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
        // The trace goes to a file of the test's own, shown when it fails.
        m_tracePath = m_adapter.Root() + "/trace.txt";
        ::setenv(kivsettings::kTraceVariable, m_tracePath.c_str(), 1);
    }

    void TearDown() override
    {
        m_session.close();
        if (m_sim) {
            m_sim->Stop();
        }
        if (HasFailure()) {
            std::ifstream in(m_tracePath);
            std::stringstream text;
            text << in.rdbuf();
            std::fprintf(stderr, "---- library trace ----\n%s\n----\n", text.str().c_str());
        }
        ::unsetenv(kivsettings::kTraceVariable);
    }

    // Starts the units, opens a session and selects the first unit. The
    // registry outlives a session, so the units get ZEKs of this start's own
    // and are found by them.
    void Start(std::vector<kivsim::UnitConfig> units = {kivsim::DefaultUnit(0)})
    {
        static uint32_t nextZek = 0x7000;
        m_zeks.clear();
        for (kivsim::UnitConfig &u : units) {
            u.dwZek = nextZek++;
            m_zeks.push_back(u.dwZek);
        }
        kivsim::SimConfig sc;
        sc.units = std::move(units);
        sc.maxRunMs = 120000;
        m_sim = std::make_unique<kivsim::Simulator>(sc);
        std::string error;
        ASSERT_TRUE(m_sim->Start(&error)) << error;
        std::error_code ec;
        m_session = kiv::Session::open(ec);
        ASSERT_FALSE(ec) << ec.message();
        m_units.clear();
        for (uint32_t zek : m_zeks) {
            const kiv::Unit *u = nullptr;
            for (int i = 0; i < 250 && u == nullptr; ++i) {
                m_units = m_session.waitForUnits(1, milliseconds(5000));
                u = Find(zek);
                if (u == nullptr) {
                    std::this_thread::sleep_for(milliseconds(20));
                }
            }
            ASSERT_NE(u, nullptr) << "no unit with ZEK " << zek;
        }
        ASSERT_FALSE(m_session.select(*Find(m_zeks[0])));
        ASSERT_TRUE(m_sim->WaitForRequests(0, 1, 5000)); // this open's discovery
        m_sim->ClearRequests(0);
    }

    // The unit logs a datagram a moment after the library sent it.
    size_t WaitLogged(int bCmd, size_t n)
    {
        for (int i = 0; i < 250 && Logged(bCmd).size() < n; ++i) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        return Logged(bCmd).size();
    }

    const kiv::Unit *Find(uint32_t zek) const
    {
        for (const kiv::Unit &u : m_units) {
            if (u.zek() == zek) {
                return &u;
            }
        }
        return nullptr;
    }

    // The access requests and cancels unit 0 received.
    std::vector<kivsim::RequestRecord> Logged(int bCmd)
    {
        std::vector<kivsim::RequestRecord> out;
        for (const auto &r : m_sim->Requests(0)) {
            if (r.type == kiv::PktType_StrmDrv && r.bCmd == bCmd) {
                out.push_back(r);
            }
        }
        return out;
    }

    kivtest::LoopbackRegistry m_adapter;
    std::string m_tracePath;
    std::vector<kiv::Unit> m_units;
    std::vector<uint32_t> m_zeks;
    std::unique_ptr<kivsim::Simulator> m_sim;
    kiv::Session m_session;
};

// What a read showed, block by block.
struct Shown {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> lbas;
    int status150 = -1; // the unit status of LBA 150
    void Add(const kiv::Block &b)
    {
        lbas.push_back(b.lba());
        if (b.lba() <= 150 && 150 < b.lba() + b.unitCount()) {
            status150 = b.unitStatus(150 - b.lba());
        }
        bytes.insert(bytes.end(), b.bytes().begin(), b.bytes().end());
    }
};

TEST_F(WrapperTest, OneSessionPerProcessAndMoveOnly)
{
    std::error_code ec;
    kiv::Session first = kiv::Session::open(ec);
    ASSERT_FALSE(ec) << ec.message();
    kiv::Session second = kiv::Session::open(ec);
    EXPECT_EQ(ec, errc::session_already_open);
    EXPECT_FALSE(second.isOpen());

    kiv::Session moved = std::move(first);
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the point
    EXPECT_FALSE(first.isOpen());
    EXPECT_TRUE(moved.isOpen());
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(first.refresh(), errc::not_open);
    moved.close();
    EXPECT_FALSE(moved.isOpen());

    kiv::Session again = kiv::Session::open(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(again.isOpen());
}

TEST_F(WrapperTest, UnitsAreValuesWithTheirRecordFields)
{
    kivsim::UnitConfig a = kivsim::DefaultUnit(0);
    a.kivStr1 = "ABCDEFGHIJKLMNOPQ"; // fills its 17 bytes without a terminator
    a.dwKivTerminal = 77;
    a.wKivVersion = 0x0203;
    a.wM1 = 9;
    a.bM2 = 8;
    a.bM3 = 7;
    a.abUnitData = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_NO_FATAL_FAILURE(Start({a, kivsim::DefaultUnit(1)}));

    const kiv::Unit *ua = Find(m_zeks[0]);
    ASSERT_NE(ua, nullptr);
    EXPECT_EQ(ua->kivStr1(), "ABCDEFGHIJKLMNOPQ");
    EXPECT_EQ(ua->kivStr2(), a.kivStr2);
    EXPECT_EQ(ua->sourceStr1(), a.sourceStr1);
    EXPECT_EQ(ua->sourceStr2(), a.sourceStr2);
    EXPECT_EQ(ua->terminal(), 77u);
    EXPECT_EQ(ua->version(), 0x0203);
    EXPECT_EQ(ua->m1(), 9);
    EXPECT_EQ(ua->m2(), 8);
    EXPECT_EQ(ua->m3(), 7);
    EXPECT_EQ(ua->unitData(), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    const kiv::Unit *ub = Find(ua->zek() + 1);
    ASSERT_NE(ub, nullptr);
    EXPECT_EQ(ub->kivStr2(), kivsim::DefaultUnit(1).kivStr2);
    EXPECT_NE(ua->index(), ub->index());

    EXPECT_EQ(m_session.select(250), errc::no_such_unit);
    EXPECT_FALSE(m_session.select(*ub));
}

TEST_F(WrapperTest, WaitForUnitsAsksAgainAndGivesWhatThereIsWhenTheTimeIsUp)
{
    std::error_code ec;
    m_session = kiv::Session::open(ec);
    ASSERT_FALSE(ec) << ec.message();
    const size_t before = m_session.units().size();

    // A unit that starts after Open missed its discovery: it announces itself
    // only when asked again. The registry outlives a session, so each run of
    // this case in one process takes an address the registry has not seen.
    static int run = 0;
    const uint32_t zek = 0x7E77 + run;
    kivsim::UnitConfig late = kivsim::DefaultUnit(0);
    late.address = "127.0.0." + std::to_string(77 + run++ % 170);
    late.dwZek = zek;
    kivsim::SimConfig sc;
    sc.units = {late};
    sc.maxRunMs = 60000;
    m_sim = std::make_unique<kivsim::Simulator>(sc);
    std::string error;
    ASSERT_TRUE(m_sim->Start(&error)) << error;
    m_units = m_session.waitForUnits(before + 1, milliseconds(5000));
    ASSERT_EQ(m_units.size(), before + 1);
    EXPECT_NE(Find(zek), nullptr);

    // More than there are: the units listed when the time is up, no error.
    EXPECT_EQ(m_session.waitForUnits(before + 2, milliseconds(300)).size(), before + 1);
}

TEST_F(WrapperTest, ReadShowsEveryUnitInOrder)
{
    struct Case {
        const char *name;
        bool range;
        int64_t lba;
        int64_t count;
        uint16_t unitSize;
        std::vector<int64_t> requests; // the pieces asked for: lba, count, ...
    };
    const Case cases[] = {
        {"callback", false, 100, 300, 512, {100, 300}},
        {"range", true, 5, 1, 512, {5, 1}},
        {"bytes", false, 1000, 70000, 1, {1000, 70000}},
        // 16 MiB pieces: the queue never holds more than one.
        {"pieces", true, 7, 40000, 512, {7, 32768, 32775, 7232}},
    };
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.unitSize1Bytes = 1 << 20;
    ASSERT_NO_FATAL_FAILURE(Start({u}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_sim->ClearRequests(0);
        Shown shown;
        kiv::AccessOptions o;
        o.unitSize = c.unitSize;
        o.timeout = milliseconds(10000);
        std::error_code ec;
        if (c.range) {
            kiv::BlockRange blocks = m_session.blocks(c.lba, c.count, o);
            for (const kiv::Block &b : blocks) {
                shown.Add(b);
            }
            ec = blocks.error();
            EXPECT_EQ(blocks.position(), c.lba + c.count);
            EXPECT_EQ(blocks.unitResult(), 0);
        } else {
            ec = m_session.read(
                c.lba, c.count, [&](const kiv::Block &b) { shown.Add(b); }, o);
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(shown.bytes, Pattern(c.lba, c.count, c.unitSize));
        ASSERT_FALSE(shown.lbas.empty());
        EXPECT_EQ(shown.lbas[0], c.lba);
        std::vector<int64_t> asked;
        for (const auto &r : Logged(kCmdAccess)) {
            if ((r.wFlags & kiv::kFlagRepeat) == 0) { // not a re-request
                asked.push_back(r.qLba);
                asked.push_back(r.qCount);
            }
        }
        EXPECT_EQ(asked, c.requests);
        EXPECT_TRUE(Logged(kCmdCancel).empty());
        EXPECT_EQ(GetNumberOfBlocks(), 0);
    }
}

// Leaving a read early cancels it, by range or by a callback returning
// false, and nothing of it reaches the next read.
TEST_F(WrapperTest, LeavingEarlyCancels)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.rateBytesPerSec = 2000000; // 10 MB take 5 s: the loop is left long before the end
    ASSERT_NO_FATAL_FAILURE(Start({u}));
    {
        kiv::BlockRange blocks = m_session.blocks(0, 20000);
        for (const kiv::Block &b : blocks) {
            EXPECT_EQ(b.lba(), 0);
            break;
        }
    }
    EXPECT_EQ(WaitLogged(kCmdCancel, 1), 1u);
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
    EXPECT_EQ(GetNumberOfBlocks(), 0);

    int calls = 0;
    const std::error_code ec =
        m_session.read(0, 20000, [&](const kiv::Block &) { return ++calls < 2; });
    EXPECT_EQ(ec, errc::cancelled);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(WaitLogged(kCmdCancel, 2), 2u);

    Shown shown;
    EXPECT_FALSE(m_session.read(300, 10, [&](const kiv::Block &b) { shown.Add(b); }));
    EXPECT_EQ(shown.bytes, Pattern(300, 10));
}

// How a read ends when the unit says something else than 0. Result 4 is
// also the status of an operation in progress; the read must still end.
TEST_F(WrapperTest, ReadEndsWithTheUnitsResult)
{
    struct Case {
        const char *name;
        uint16_t code;     // the bad range's result
        bool dropData;     // the unit sends its result but no data
        errc want;         // when not a unit error
        int wantUnitError; // the unit's code the read reports, or 0
        int64_t wantUnits; // units shown
        int wantResult;    // unitResult()
    };
    const Case cases[] = {
        {"result 4 after every unit", 4, false, errc{}, 0, 300, 4},
        {"result 7 after every unit", 7, false, errc{}, 7, 300, 7},
        {"result 4 without data", 4, true, errc{}, 4, 0, 4},
        // Success with every unit missing never ends a read: the library
        // asks again until the host gives up.
        {"result 0 without data", 0, true, errc::timed_out, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kivsim::UnitConfig u = kivsim::DefaultUnit(0);
        u.badRanges.push_back(kivsim::BadRange{150, 2, c.code, 0xE0, 512});
        if (c.dropData) {
            u.faults.To(kivsim::Kind::Data).drop.probability = 1.0;
        }
        ASSERT_NO_FATAL_FAILURE(Start({u}));
        Shown shown;
        kiv::AccessOptions o;
        // Far more than any of these needs, but for the one that never ends.
        o.timeout = milliseconds(c.want == errc::timed_out ? 3000 : 30000);
        kiv::BlockRange blocks = m_session.blocks(0, 300, o);
        for (const kiv::Block &b : blocks) {
            shown.Add(b);
        }
        if (c.wantUnitError != 0) {
            EXPECT_EQ(blocks.error(), kiv::unit_error(c.wantUnitError));
        } else if (c.want != errc{}) {
            EXPECT_EQ(blocks.error(), c.want);
        } else {
            EXPECT_FALSE(blocks.error()) << blocks.error().message();
        }
        EXPECT_EQ(static_cast<int64_t>(shown.bytes.size()), c.wantUnits * 512);
        EXPECT_EQ(blocks.unitResult(), c.wantResult);
        EXPECT_EQ(m_session.lastUnitResult(), c.wantResult);
        if (c.wantUnits == 300) {
            EXPECT_EQ(shown.status150, 0xE0);
        }
        m_session.close();
        m_sim->Stop();
    }
}

// A unit that never answers: every wait ends at its timeout, and the
// operation is cancelled.
TEST_F(WrapperTest, TimeoutCancels)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    ASSERT_NO_FATAL_FAILURE(Start({u}));
    kivsim::Faults mute;
    for (kivsim::Kind k : {kivsim::Kind::Data, kivsim::Kind::Response, kivsim::Kind::Status}) {
        mute.To(k).drop.probability = 1.0;
    }
    m_sim->SetFaults(0, mute);
    kiv::AccessOptions o;
    o.timeout = milliseconds(700);

    int blocks = 0;
    EXPECT_EQ(m_session.read(
                  0, 100, [&](const kiv::Block &) { ++blocks; }, o),
              errc::timed_out);
    EXPECT_EQ(blocks, 0);
    const std::vector<uint8_t> data(size_t{4} * 512, 0x5A);
    EXPECT_EQ(m_session.write(10, data, o), errc::timed_out);
    std::vector<kiv::MapEntry> map;
    EXPECT_EQ(m_session.summaryMap(map, milliseconds(700)), errc::timed_out);
    EXPECT_EQ(WaitLogged(kCmdCancel, 3), 3u);
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
}

// Writes go out in pieces of 1 MiB from a copy: the caller's buffer is free
// once the call returns. A unit error names the piece it happened in.
TEST_F(WrapperTest, WriteStoresEveryByte)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.badRanges.push_back(kivsim::BadRange{9000, 1, 4, 0xE0, 512});
    ASSERT_NO_FATAL_FAILURE(Start({u}));
    std::vector<uint8_t> data(size_t{5000} * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    const std::vector<uint8_t> want = data;
    EXPECT_FALSE(m_session.write(1000, data));
    std::fill(data.begin(), data.end(), 0);
    EXPECT_EQ(m_sim->ReadImage(0, 1000, 5000), want);
    std::vector<int64_t> pieces;
    for (const auto &r : Logged(kCmdAccess)) {
        if ((r.wFlags & kiv::kFlagRepeat) == 0) {
            pieces.push_back(r.qLba);
        }
    }
    EXPECT_EQ(pieces, (std::vector<int64_t>{1000, 3048, 5096}));

    const std::vector<uint8_t> bytes(3000, 0x42);
    kiv::AccessOptions o;
    o.unitSize = 1;
    EXPECT_FALSE(m_session.write(20, bytes, o));
    EXPECT_EQ(m_sim->ReadImage(0, 20, 3000, 1), bytes);

    // The last chunk touches a unit that fails with 4: the write ends, with
    // the unit's result, not at the timeout.
    int64_t failedAt = -1;
    o = kiv::AccessOptions{};
    o.timeout = milliseconds(30000);
    EXPECT_EQ(m_session.write(8000, std::vector<uint8_t>(size_t{1001} * 512, 1), o, &failedAt),
              kiv::unit_error(4));
    EXPECT_EQ(failedAt, 8000);
    EXPECT_EQ(m_session.lastUnitResult(), 4);

    struct Bad {
        size_t size;
        uint16_t unitSize;
        std::error_code want;
    };
    const Bad bad[] = {
        {513, 512, errc::invalid_argument},
        {0, 512, errc::invalid_argument},
        {4096, 4096, errc::bad_unit_size}, // the library's own result 12
    };
    for (const Bad &b : bad) {
        o.unitSize = b.unitSize;
        EXPECT_EQ(m_session.write(0, std::vector<uint8_t>(b.size), o), b.want) << b.size;
    }
}

// A unit whose acknowledgements carry zeros proves no chunk: each piece is
// read back, and the chunk that a copied acknowledgement stood in for is
// written again. A piece that cannot be read back is no success either.
TEST_F(WrapperTest, UnprovenWriteIsReadBackAndWrittenAgain)
{
    kivsim::UnitConfig u = kivsim::DefaultUnit(0);
    u.ackFields = kivsim::AckFields::Zeros;
    u.faults.To(kivsim::Kind::Response).duplicate.at = {1};
    u.faults.From(kivsim::Kind::Data).drop.at = {2};
    ASSERT_NO_FATAL_FAILURE(Start({u}));
    std::vector<uint8_t> data(size_t{3000} * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + i / 512 + 1);
    }
    EXPECT_FALSE(m_session.write(1000, data));
    EXPECT_EQ(m_sim->ReadImage(0, 1000, 3000), data);
    struct Access {
        int kind;
        int64_t lba, count;
        bool operator==(const Access &o) const
        {
            return kind == o.kind && lba == o.lba && count == o.count;
        }
    };
    std::vector<Access> reads, rewrites;
    for (const auto &r : Logged(kCmdAccess)) {
        if ((r.wFlags & kiv::kFlagRepeat) != 0 || r.dropped) {
            continue;
        }
        if (r.bAccess != ::StrmPktAccess_Write) {
            reads.push_back({r.bAccess, r.qLba, r.qCount});
        } else if (r.qLba == 1002 && r.qCount == 2) {
            rewrites.push_back({r.bAccess, r.qLba, r.qCount});
        }
    }
    // Both pieces read back whole, the lost chunk read back once more.
    EXPECT_EQ(reads, (std::vector<Access>{{1, 1000, 2048}, {1, 1002, 2}, {1, 3048, 952}}));
    EXPECT_EQ(rewrites.size(), 1u); // the lost chunk never arrived; its rewrite did

    m_session.close();
    m_sim->Stop();
    u.faults = kivsim::Faults{};
    u.faults.To(kivsim::Kind::Data).drop.probability = 1.0;
    ASSERT_NO_FATAL_FAILURE(Start({u}));
    kiv::AccessOptions o;
    o.timeout = milliseconds(1000);
    int64_t failedAt = -1;
    EXPECT_EQ(m_session.write(5000, std::vector<uint8_t>(size_t{4} * 512, 7), o, &failedAt),
              errc::timed_out);
    EXPECT_EQ(failedAt, 5000);
}

TEST_F(WrapperTest, SummaryMap)
{
    struct Case {
        std::vector<kivsim::SummaryEntry> entries;
        uint16_t result;
    };
    const Case cases[] = {
        {{{1, 100}, {2, 50}, {9, int64_t{1} << 40}}, 0},
        {{}, 0},
        {{{3, 5}}, 17},
    };
    for (const Case &c : cases) {
        kivsim::UnitConfig u = kivsim::DefaultUnit(0);
        u.summary = c.entries;
        u.summaryResult = c.result;
        ASSERT_NO_FATAL_FAILURE(Start({u}));
        std::vector<kiv::MapEntry> map{{1, 1}};
        const std::error_code ec = m_session.summaryMap(map, milliseconds(10000));
        if (c.result == 0) {
            EXPECT_FALSE(ec) << ec.message();
        } else {
            EXPECT_EQ(ec, kiv::unit_error(c.result));
        }
        ASSERT_EQ(map.size(), c.entries.size());
        for (size_t i = 0; i < map.size(); ++i) {
            EXPECT_EQ(map[i].type, c.entries[i].bType);
            EXPECT_EQ(map[i].value, c.entries[i].qValue);
        }
        m_session.close();
        m_sim->Stop();
    }
}

TEST(WrapperErrors, CategoriesNameTheirCodes)
{
    struct Case {
        std::error_code code;
        const char *category;
        const char *text;
    };
    const Case cases[] = {
        {kiv::library_error(10048), "kivapi", "network error 10048: address already in use"},
        {kiv::library_error(12), "kivapi", "write data must be in units of 512 or 1 bytes"},
        {kiv::library_error(3), "kivapi", "the operation was cancelled"},
        {make_error_code(errc::timed_out), "kivapi",
         "the unit sent nothing new in time; the operation was cancelled"},
        {kiv::unit_error(4), "kiv unit", "the unit ended the operation with result 4"},
        {kiv::library_error(99999), "kivapi", "error 99999"},
        {kiv::library_error(KIV_RESULT_UNPROVED), "kivapi",
         "the unit acknowledged every chunk, but its answers could not prove all of them stored; "
         "read them back"},
        {make_error_code(errc::not_written), "kivapi",
         "units read back different from the data written, also after writing them again"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.code.category().name(), c.category);
        EXPECT_EQ(c.code.message(), c.text);
    }
    EXPECT_FALSE(kiv::library_error(0));
    EXPECT_EQ(kiv::library_error(10048), std::errc::address_in_use);
    EXPECT_EQ(kiv::library_error(10051), std::errc::network_unreachable);
    EXPECT_EQ(make_error_code(errc::timed_out), std::errc::timed_out);
    EXPECT_EQ(kiv::library_error(12), errc::bad_unit_size);
    EXPECT_NE(kiv::unit_error(3), errc::cancelled); // a unit's 3 is not a cancel
}

} // namespace
