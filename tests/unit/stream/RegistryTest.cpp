// The adapter address setting: how each state of the registry value decides
// the bind address, and when the value is rewritten. These tests keep their
// own registry (no loopback setting) and stay inside the private namespace.
#include "stream/KivDataStrm.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "support/TraceCapture.h"

#include <cctype>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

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
    {"value longer than the buffer is rewritten", true, "127.0.0.1" + kNul + std::string(30, 'x'),
     true, "0.0.0.0", kNul, "CKivDataStrm Listening on UDP Port CC47\n"},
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
        EXPECT_EQ(s.m_LocalAddr.sin_addr, plat::InetAddr(c.bindAddr));
    } else {
        EXPECT_FALSE(s.m_bOpened);
        EXPECT_EQ(s.m_Socket.load(), plat::kNoSocket);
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

} // namespace
