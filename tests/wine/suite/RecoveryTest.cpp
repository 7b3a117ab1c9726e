// SPDX-License-Identifier: Apache-2.0
// The recovery timer's setting on Wine's real registry and in the process's
// environment block, as a Windows host sets them, and a read through a lossy
// unit with the timer on.
#include "KivSettings.h"
#include "suite/WineTest.h"
#include "support/Pattern.h"

namespace winetest
{
namespace
{

constexpr const char *kRecoveryValue = kivsettings::kRecoveryValue;
constexpr const char *kVariable = kivsettings::kRecoveryVariable;

struct SettingCase {
    const char *name;
    bool present;         // the registry value exists before the open
    DWORD type;           // its type
    std::string bytes;    // its bytes, terminator included where there is one
    const char *variable; // KIVAPI_RECOVERY_MS, or null for none
    const char *line;     // the one line about the timer, or null for none
};

const SettingCase kSettings[] = {
    {"Missing", false, REG_SZ, "", nullptr, nullptr},
    {"String", true, REG_SZ, std::string("25", 3), nullptr,
     "Recovery timer on: 25 ms (KivRecoveryMs)\n"},
    {"Zero", true, REG_SZ, std::string("0", 2), nullptr, nullptr},
    // Not decimal text: a number stored as a DWORD is refused, shown escaped.
    {"Dword", true, REG_DWORD, std::string("\x19\0\0\0", 4), nullptr,
     "Recovery timer off: KivRecoveryMs \"\\x19\" is not a number of milliseconds from 0 to "
     "2000\n"},
    {"VariableOverrides", true, REG_SZ, std::string("25", 3), "7",
     "Recovery timer on: 7 ms (KIVAPI_RECOVERY_MS)\n"},
    {"VariableAlone", false, REG_SZ, "", "40", "Recovery timer on: 40 ms (KIVAPI_RECOVERY_MS)\n"},
};

class RecoverySettingTest : public WineTest, public ::testing::WithParamInterface<SettingCase>
{
  protected:
    void TearDown() override
    {
        SetEnvironmentVariableA(kVariable, nullptr);
        DeleteZekValue(kRecoveryValue);
        WineTest::TearDown();
    }
};

// Read at Open beside the adapter address; never written, never created.
TEST_P(RecoverySettingTest, SettingIsReadAtOpen)
{
    const SettingCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(DeleteZekValue(kRecoveryValue));
    if (c.present) {
        ASSERT_NO_FATAL_FAILURE(WriteZekValue(kRecoveryValue, c.type, c.bytes));
    }
    ASSERT_TRUE(SetEnvironmentVariableA(kVariable, c.variable) || c.variable == nullptr);
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    EXPECT_EQ(Trace().Count("Recovery timer"), c.line != nullptr ? 1 : 0) << Trace().Text();
    if (c.line != nullptr) {
        EXPECT_EQ(Trace().Count(c.line), 1) << Trace().Text();
    }
    const AdapterValue after = ReadZekValue(kRecoveryValue);
    EXPECT_EQ(after.exists, c.present);
    if (c.present) {
        EXPECT_EQ(after.type, c.type);
        EXPECT_EQ(after.data, c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Wine, RecoverySettingTest, ::testing::ValuesIn(kSettings),
                         [](const ::testing::TestParamInfo<SettingCase> &i) {
                             return std::string(i.param.name);
                         });

class RecoveryReadTest : public WineTest
{
  protected:
    void TearDown() override
    {
        SetEnvironmentVariableA(kVariable, nullptr);
        WineTest::TearDown();
    }
};

// The lossy unit's read with the timer on arrives byte for byte.
TEST_F(RecoveryReadTest, LossyReadArrivesByteExact)
{
    ASSERT_TRUE(SetEnvironmentVariableA(kVariable, "2"));
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekLossy));
    const int64_t lba = 4096;
    const int64_t count = 16384;
    ASSERT_EQ(AccessData(1, 0, lba, count, 0, 0, 512, nullptr), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d, 120000), 0);
    EXPECT_EQ(d.firstLba, lba);
    EXPECT_TRUE(d.contiguous);
    EXPECT_TRUE(d.bytes == Pattern512(lba, count)) << "the data differ from the unit's pattern";
    EXPECT_EQ(Trace().Count("Recovery timer on: 2 ms (KIVAPI_RECOVERY_MS)\n"), 1);
}

} // namespace
} // namespace winetest
