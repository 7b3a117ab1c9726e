// SPDX-License-Identifier: Apache-2.0
// kivctl config show and the library read the adapter setting alike: a
// hand-written value, a setting the user may read but not change, and
// values that are no address at all. kivctl list shows what the library
// made of it.
#include "KivctlFixture.h"
#include "support/ReadOnlyView.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace kivctltest
{
namespace
{

namespace fs = std::filesystem;

class AdapterSettingTest : public KivctlTest
{
  protected:
    // True when kivctl list finds the unit at 127.0.0.2: the library bound
    // to 127.0.0.1, as the setting says (bound to any address, its broadcast
    // has no route in the private namespace).
    bool ListFinds()
    {
        const RunResult r = Kivctl({"list", "--json", "--wait", "500"});
        if (r.exitCode != 0) {
            ADD_FAILURE() << r.err;
            return false;
        }
        const nlohmann::json units = nlohmann::json::parse(r.out);
        return units.size() == 1 && units[0]["address"] == "127.0.0.2";
    }
    nlohmann::json ShowJson()
    {
        const RunResult r = Kivctl({"config", "show", "--json"}, 10000);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? nlohmann::json::parse(r.out) : nlohmann::json{};
    }
};

// Written by hand (echo 127.0.0.1 > ...): no terminator, a newline, which
// the library's conversion takes as the end of the text.
TEST_F(AdapterSettingTest, HandWrittenValueIsReadAsTheLibraryReadsIt)
{
    m_registry.SetAdapterRaw("127.0.0.1\n");
    StartUnits({kivsim::DefaultUnit(0)});
    const RunResult shown = Kivctl({"config", "show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out.rfind("adapter address: 127.0.0.1 (stored as \"127.0.0.1\\x0A\")\n", 0), 0u)
        << shown.out;
    const nlohmann::json j = ShowJson();
    EXPECT_EQ(j["binds"], "127.0.0.1");
    EXPECT_EQ(j["valid"], true);
    EXPECT_TRUE(ListFinds());
    EXPECT_EQ(m_registry.AdapterRaw(), "127.0.0.1\n");
}

// A setting is for every user to read: stored by an administrator whose
// umask keeps files private, it is still readable by all, as the library's
// own writes are.
TEST_F(AdapterSettingTest, StoredSettingIsReadableByEveryUserWhateverTheUmask)
{
    const mode_t old = umask(077);
    const RunResult r = Kivctl({"config", "adapter", "127.0.0.1"});
    umask(old);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st {
    };
    ASSERT_EQ(stat(m_registry.ValuePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(m_registry.AdapterRaw(), std::string("127.0.0.1") + '\0');
}

// A user who cannot write the tree (here: it is mounted read-only) sees the
// setting in kivctl config show, cannot change it, and the library run by
// that user binds as the setting says.
TEST_F(AdapterSettingTest, UserWhoCannotWriteReadsTheSetting)
{
    StartUnits({kivsim::DefaultUnit(0)});
    const std::string before = m_registry.AdapterRaw();
    kivtest::ReadOnlyView view(m_registry.Root());
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(access(m_registry.KeyDir().c_str(), W_OK), 0) << "the tree is still writable";

    const RunResult shown = Kivctl({"config", "show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out.rfind("adapter address: 127.0.0.1\n", 0), 0u) << shown.out;
    const RunResult set = Kivctl({"config", "adapter", "10.1.2.3", "--force"});
    EXPECT_EQ(set.exitCode, 4);
    EXPECT_NE(set.err.find("cannot store the adapter address"), std::string::npos) << set.err;
    EXPECT_TRUE(ListFinds());
    EXPECT_EQ(m_registry.AdapterRaw(), before);
}

struct OddValue {
    const char *name;
    std::function<void(kivtest::TempRegistry &)> make; // puts the odd value in place
    const char *shown;                                 // the start of config show's first line
};

void PrintTo(const OddValue &c, std::ostream *os)
{
    *os << c.name;
}

void Fifo(const std::string &path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

const char kIgnored[] = "adapter address: not usable (the value is ";

const OddValue kOddValues[] = {
    {"TooLong", [](kivtest::TempRegistry &r) { r.SetAdapter(std::string(32, '1')); },
     "adapter address: not usable (the value is 33 bytes, more than the 32 the library reads; "
     "the library ignores it and binds to any local address"},
    {"Fifo", [](kivtest::TempRegistry &r) { Fifo(r.ValuePath()); }, kIgnored},
    {"SymlinkToFifo",
     [](kivtest::TempRegistry &r) {
         Fifo(r.Root() + "/elsewhere");
         fs::create_symlink(r.Root() + "/elsewhere", r.ValuePath());
     },
     kIgnored},
    {"Directory",
     [](kivtest::TempRegistry &r) { fs::create_directories(r.ValuePath() + "/inside"); },
     "adapter address: not set (the library binds to any local address)"},
};

class OddValueTest : public KivctlTest, public ::testing::WithParamInterface<OddValue>
{
};

// config show answers at once, says what the library makes of the value and
// leaves it as it is.
TEST_P(OddValueTest, ShowIsPromptAndLeavesTheValue)
{
    fs::remove(m_registry.ValuePath());
    ASSERT_NO_FATAL_FAILURE(GetParam().make(m_registry));
    struct stat before {
    };
    ASSERT_EQ(lstat(m_registry.ValuePath().c_str(), &before), 0);
    // A bound on the run, not a figure: a kivctl blocked on the FIFO is
    // killed, and the test fails.
    const RunResult r = Kivctl({"config", "show"}, 10000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(GetParam().shown, 0), 0u) << r.out;
    struct stat after {
    };
    ASSERT_EQ(lstat(m_registry.ValuePath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
}

INSTANTIATE_TEST_SUITE_P(Kivctl, OddValueTest, ::testing::ValuesIn(kOddValues),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kivctltest
