// SPDX-License-Identifier: Apache-2.0
// The adapter address setting: how each state of the registry value decides
// the bind address, and when the value is rewritten. These tests keep their
// own registry (no loopback setting) and stay inside the private namespace.
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/ReadOnlyView.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "support/TraceCapture.h"

#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct RegistryCase {
    const char *name;
    bool createKey;
    std::optional<std::string> value; // raw bytes of the value; nullopt: missing
    bool opens;
    const char *bindAddr;                  // dotted, when it opens
    std::optional<std::string> valueAfter; // nullopt: still missing
    const char *traced;
};

const std::string kNul(1, '\0');

const RegistryCase kCases[] = {
    {"key missing", false, std::nullopt, true, "0.0.0.0", std::nullopt,
     "CKivDataStrm Listening on UDP Port CC47\n"},
    {"value missing is written as one NUL byte", true, std::nullopt, true, "0.0.0.0", kNul,
     "CKivDataStrm Listening on UDP Port CC47\n"},
    {"empty value", true, kNul, true, "0.0.0.0", kNul, "Listening on UDP Port CC47\n"},
    {"own adapter address", true, "127.0.0.1" + kNul, true, "127.0.0.1", "127.0.0.1" + kNul,
     "CKivDataStrm Listening on UDP Port CC47\n"},
    {"address not on this host", true, "10.1.2.3" + kNul, false, nullptr, "10.1.2.3" + kNul,
     "bind() failed with error 10049\n"},
    {"malformed text", true, "not an address" + kNul, false, nullptr, "not an address" + kNul,
     "bind() failed with error 10049\n"},
    // Without a terminator the text has no end inside the buffer: malformed,
    // even though the address with trailing blanks would convert.
    {"32 bytes without NUL", true, "127.0.0.1" + std::string(23, ' '), false, nullptr,
     "127.0.0.1" + std::string(23, ' '), "bind() failed with error 10049\n"},
    // The site's value stays as it is; the library binds to any address.
    {"value longer than the buffer is left alone", true, "127.0.0.1" + kNul + std::string(30, 'x'),
     true, "0.0.0.0", "127.0.0.1" + kNul + std::string(30, 'x'),
     "CKivDataStrm Listening on UDP Port CC47\n"},
    // Written by hand (echo ADDRESS > value): no NUL, a newline, which the
    // address conversion takes as the text's end.
    {"hand-written address with a newline", true, "127.0.0.1\n", true, "127.0.0.1", "127.0.0.1\n",
     "CKivDataStrm Listening on UDP Port CC47\n"},
};

ino_t InodeOf(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class AdapterRegistryTest : public ::testing::TestWithParam<RegistryCase>
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns()); }
};

TEST_P(AdapterRegistryTest, ValueDecidesTheBindAddress)
{
    const RegistryCase &c = GetParam();
    kivtest::TempRegistry reg(c.createKey);
    if (c.value) {
        reg.SetAdapterRaw(*c.value);
    }
    const ino_t inodeBefore = InodeOf(reg.ValuePath());
    kivtest::TraceCapture trace;
    CKivDataStrm s;

    EXPECT_EQ(s.Open(), c.opens);
    EXPECT_TRUE(trace.Contains(c.traced)) << trace.Text();
    if (c.opens) {
        EXPECT_EQ(KivDataStrmTestSeam::LocalAddr(s).sin_addr, plat::InetAddr(c.bindAddr));
    } else {
        EXPECT_FALSE(s.IsOpened());
        EXPECT_EQ(KivDataStrmTestSeam::Socket(s).load(), plat::kNoSocket);
    }
    s.Close();

    EXPECT_EQ(reg.HasAdapterValue(), c.valueAfter.has_value());
    if (c.valueAfter) {
        EXPECT_EQ(reg.AdapterRaw(), *c.valueAfter);
    }
    if (c.value && c.valueAfter == c.value) {
        EXPECT_EQ(InodeOf(reg.ValuePath()), inodeBefore) << "the value was rewritten";
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, AdapterRegistryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RegistryCase> &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                         });

// ------------------------------------------------------------ odd values

// What a path is: its kind, inode, size, link target and, for a small file,
// its bytes. Equal before and after an open: nothing was rewritten.
std::string Fingerprint(const std::string &path)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0) {
        return "missing";
    }
    std::string fp = std::to_string(st.st_mode & S_IFMT) + "/" + std::to_string(st.st_ino) + "/" +
                     std::to_string(st.st_size);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
        fp += "->" + std::filesystem::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode) && st.st_size < 4096) {
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fp += ":" + std::to_string(read(fd, bytes.data(), bytes.size())) + ":" + bytes;
            close(fd);
        }
    }
    return fp;
}

struct ValueKindCase {
    const char *name;
    // Puts the odd thing in place; returns the FIFO that an open blocked on
    // it would wait for, or an empty string.
    std::function<std::string(kivtest::TempRegistry &)> make;
    bool keyIsTheThing; // the key itself, not the value, is odd
};

void MakeFifo(const std::string &path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

const ValueKindCase kValueKinds[] = {
    {"TooLong",
     [](kivtest::TempRegistry &r) {
         r.SetAdapterRaw(std::string(33, '1'));
         return std::string();
     },
     false},
    {"Huge", // 1 GiB, sparse: an address, then zeros
     [](kivtest::TempRegistry &r) {
         r.SetAdapter("127.0.0.1");
         std::filesystem::resize_file(r.ValuePath(), uintmax_t{1} << 30);
         return std::string();
     },
     false},
    {"Fifo",
     [](kivtest::TempRegistry &r) {
         MakeFifo(r.ValuePath());
         return r.ValuePath();
     },
     false},
    {"SymlinkToFifo",
     [](kivtest::TempRegistry &r) {
         const std::string fifo = r.Root() + "/elsewhere";
         MakeFifo(fifo);
         std::filesystem::create_symlink(fifo, r.ValuePath());
         return fifo;
     },
     false},
    {"Directory",
     [](kivtest::TempRegistry &r) {
         std::filesystem::create_directories(r.ValuePath() + "/inside");
         return std::string();
     },
     false},
    {"KeyIsAFifo",
     [](kivtest::TempRegistry &r) {
         std::filesystem::remove(r.KeyDir());
         MakeFifo(r.KeyDir());
         return r.KeyDir();
     },
     true},
};

void PrintTo(const ValueKindCase &c, std::ostream *os)
{
    *os << c.name;
}

class AdapterValueKindTest : public ::testing::TestWithParam<ValueKindCase>
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns()); }
};

// Each odd value gives a prompt open bound to any address, and stays as it
// was: the library neither blocks on it nor writes over it.
TEST_P(AdapterValueKindTest, OpenIsPromptAndTheValueStays)
{
    const ValueKindCase &c = GetParam();
    kivtest::TempRegistry reg;
    std::string fifo;
    ASSERT_NO_FATAL_FAILURE(fifo = c.make(reg));
    const std::string path = c.keyIsTheThing ? reg.KeyDir() : reg.ValuePath();
    const std::string before = Fingerprint(path);
    kivtest::TraceCapture trace;
    CKivDataStrm s;

    auto opened = std::async(std::launch::async, [&s] { return s.Open(); });
    // A bound on the wait, not a figure: an open blocked on the FIFO is let
    // go by a writer, so that the test ends, and fails.
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "Open blocked on " << path;
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        }
    }
    EXPECT_TRUE(opened.get());
    EXPECT_EQ(KivDataStrmTestSeam::LocalAddr(s).sin_addr, 0u);
    s.Close();
    EXPECT_EQ(Fingerprint(path), before);
}

INSTANTIATE_TEST_SUITE_P(Rules, AdapterValueKindTest, ::testing::ValuesIn(kValueKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ read-only tree

struct ReadOnlyCase {
    const char *name;
    std::optional<std::string> value; // nullopt: missing
    const char *bindAddr;
};

void PrintTo(const ReadOnlyCase &c, std::ostream *os)
{
    *os << c.name;
}

class AdapterReadOnlyTest : public ::testing::TestWithParam<ReadOnlyCase>
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns()); }
};

// A host that may read the setting but not change it (any Windows host not
// run as administrator, any Linux user but root under the default root)
// binds as the setting says, and writes nothing.
TEST_P(AdapterReadOnlyTest, SettingIsReadAndNothingIsWritten)
{
    const ReadOnlyCase &c = GetParam();
    kivtest::TempRegistry reg;
    if (c.value) {
        reg.SetAdapterRaw(*c.value);
    }
    const std::string before = Fingerprint(reg.ValuePath());
    kivtest::ReadOnlyView view(reg.Root());
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(access(reg.KeyDir().c_str(), W_OK), 0) << "the tree is still writable";
    kivtest::TraceCapture trace;
    CKivDataStrm s;
    ASSERT_TRUE(s.Open()) << trace.Text();
    EXPECT_EQ(KivDataStrmTestSeam::LocalAddr(s).sin_addr, plat::InetAddr(c.bindAddr));
    s.Close();
    EXPECT_EQ(Fingerprint(reg.ValuePath()), before);
}

INSTANTIATE_TEST_SUITE_P(Rules, AdapterReadOnlyTest,
                         ::testing::Values(ReadOnlyCase{"Address", "127.0.0.1" + kNul, "127.0.0.1"},
                                           ReadOnlyCase{"Empty", kNul, "0.0.0.0"},
                                           ReadOnlyCase{"Missing", std::nullopt, "0.0.0.0"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
