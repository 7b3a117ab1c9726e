// SPDX-License-Identifier: Apache-2.0
// KivAPI.hpp in a MinGW-built host, against KivAPI.dll under Wine: the
// wrapper's main paths on the units that run-wine-tests.sh starts.
// <windows.h> comes first, with its min and max macros, as in many hosts.
#include "suite/WineTest.h"
// clang-format off: the order is the point
#include "KivAPI.hpp"
// clang-format on
#include "support/Pattern.h"

namespace winetest
{
namespace
{

using kiv::errc;
using std::chrono::milliseconds;

// Each test gets its own session here. A failed ASSERT leaves the test body at once, but TearDown
// still runs, so the close there covers every way out.
class CxxWrapperTest : public WineTest
{
  protected:
    void TearDown() override
    {
        m_session.close();
        WineTest::TearDown();
    }

    // Opens a session and selects the unit with this ZEK once it is listed.
    void OpenAndSelectUnit(uint32_t zek)
    {
        // The wait asks for one unit only, so the first lists may lack the wanted ZEK; the loop
        // asks again until 5000 ms have passed. The deadline is checked between rounds, so the
        // last one may overrun it.
        std::error_code ec;
        m_session = kiv::Session::open(ec);
        ASSERT_FALSE(ec) << ec.message();
        const int64_t end = NowMs() + 5000;
        while (NowMs() < end) {
            for (const kiv::Unit &u : m_session.waitForUnits(1, milliseconds(1000))) {
                if (u.zek() == zek) {
                    ASSERT_FALSE(m_session.select(u));
                    return;
                }
            }
            SleepMs(20);
        }
        FAIL() << "no unit with ZEK " << std::hex << zek;
    }

    kiv::Session m_session;
};

// Bytes gathered before an error are still returned, so a caller must look at ec as well as at the
// data.
std::vector<uint8_t> ReadAll(kiv::Session &s, int64_t lba, int64_t count, std::error_code *ec,
                             int *blocks = nullptr)
{
    std::vector<uint8_t> out;
    int n = 0;
    *ec = s.read(lba, count, [&](const kiv::Block &b) {
        out.insert(out.end(), b.bytes().begin(), b.bytes().end());
        ++n;
    });
    if (blocks != nullptr) {
        *blocks = n;
    }
    return out;
}

TEST_F(CxxWrapperTest, ReadsByRangeAndByCallback)
{
    // A fatal failure in the helper ends only the helper; this macro ends the test too.
    ASSERT_NO_FATAL_FAILURE(OpenAndSelectUnit(kZekTrio));
    const int64_t lba = 12345;
    std::vector<uint8_t> got;
    kiv::BlockRange blocks = m_session.blocks(lba, 300);
    for (const kiv::Block &b : blocks) {
        got.insert(got.end(), b.bytes().begin(), b.bytes().end());
    }
    // The loop ends alike on completion and on failure, so the error is asked for afterwards.
    EXPECT_FALSE(blocks.error()) << blocks.error().message();
    EXPECT_TRUE(got == Pattern512(lba, 300));

    // Two pieces: 16 MiB and 100 units.
    std::error_code ec;
    int n = 0;
    got = ReadAll(m_session, 1000, 32868, &ec, &n);
    EXPECT_FALSE(ec) << ec.message();
    // 257 fits blocks of 128 units: 256 of them hold 32768 units, and the last 100 units need one
    // more.
    EXPECT_EQ(n, 257);
    EXPECT_TRUE(got == Pattern512(1000, 32868));
}

TEST_F(CxxWrapperTest, LeavingEarlyCancels)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelectUnit(kZekSlow));
    {
        // 20000 units are about 10 MB, so the read is still running at the break. The inner braces
        // destroy the range before the status is checked.
        kiv::BlockRange blocks = m_session.blocks(0, 20000);
        for (const kiv::Block &b : blocks) {
            EXPECT_EQ(b.lba(), 0);
            break;
        }
    }
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
    EXPECT_EQ(GetNumberOfBlocks(), 0);
}

TEST_F(CxxWrapperTest, WritesAndReadsBack)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelectUnit(kZekTrio + 1));
    std::vector<uint8_t> data(3000 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        // i * 13 alone repeats every 256 bytes and would make all units alike; i / 512 shifts each
        // by one, so byte 0 is 0 and byte 512 is 1. Swapped neighbours therefore show.
        data[i] = static_cast<uint8_t>(i * 13 + i / 512);
    }
    ASSERT_FALSE(m_session.write(5000, data));
    std::error_code ec;
    EXPECT_TRUE(ReadAll(m_session, 5000, 3000, &ec) == data);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(CxxWrapperTest, SummaryMap)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelectUnit(kZekTrio));
    std::vector<kiv::MapEntry> map;
    ASSERT_FALSE(m_session.summaryMap(map, milliseconds(10000)));
    // The terminating zero entry is not counted.
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].type, 1);
    EXPECT_EQ(map[0].value, 100);
    EXPECT_EQ(map[1].type, 2);
    EXPECT_EQ(map[1].value, 50);
    EXPECT_EQ(map[2].type, 9);
    EXPECT_EQ(map[2].value, int64_t{1} << 40);
}

// Result 4 is also the status of an operation in progress: both end.
TEST_F(CxxWrapperTest, ResultFourEnds)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelectUnit(kZekFour));
    std::error_code ec;
    // With all its data delivered, the read succeeds and result 4 is only kept aside; the write
    // below returns it as an error.
    EXPECT_EQ(ReadAll(m_session, 0, 300, &ec).size(), 300u * 512);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(m_session.lastUnitResult(), 4);
    kiv::AccessOptions o;
    o.timeout = milliseconds(30000);
    EXPECT_EQ(m_session.write(100, std::vector<uint8_t>(100 * 512, 7), o), kiv::unit_error(4));
}

TEST_F(CxxWrapperTest, SilentUnitTimesOut)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelectUnit(kZekMute));
    kiv::AccessOptions o;
    o.timeout = milliseconds(700);
    EXPECT_EQ(m_session.read(
                  0, 100, [](const kiv::Block &) {}, o),
              errc::timed_out);
    // Also shows that the timed-out read does not block the next operation.
    EXPECT_EQ(m_session.write(0, std::vector<uint8_t>(512), o), errc::timed_out);
    EXPECT_EQ(GetStatus(), KIV_RESULT_CANCELLED);
}

} // namespace
} // namespace winetest
