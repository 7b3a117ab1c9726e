// SPDX-License-Identifier: Apache-2.0
// The adapter address rules on Wine's real registry, in the view that a
// 32-bit program sees (HKLM\SOFTWARE is redirected under WOW6432Node on a
// 64-bit prefix, for the DLL and for these tests alike). Sockets bound to any
// address stay inside the private namespace.
#include "suite/WineTest.h"

namespace winetest
{
namespace
{

enum class Bound { None, Any, LoopbackOnly };

struct RegistryCase {
    const char *name;
    bool present;      // the value exists before the open
    const char *text;  // its text when present
    int32_t open;      // Open's result
    Bound bound;       // what the library's socket is bound to
    const char *after; // the value's bytes after the open, terminator included
    size_t afterSize;
    const char *line; // a trace line the open must write, or null
    bool windowsOnly; // Wine 8 does not behave as Windows here
};

const RegistryCase kCases[] = {
    {"ValueMissing", false, "", 1, Bound::Any, "", 1, nullptr, false},
    {"Empty", true, "", 1, Bound::Any, "", 1, nullptr, false},
    {"Loopback", true, "127.0.0.1", 1, Bound::LoopbackOnly, "127.0.0.1", 10, nullptr, false},
    // Wine's server binds a datagram socket to 0.0.0.0 when asked for an
    // address that no interface has (and reports the address asked for),
    // where Windows fails with 10049.
    {"ForeignAddress", true, "192.0.2.1", -1, Bound::None, "192.0.2.1", 10,
     "bind() failed with error 10049\n", true},
    {"Malformed", true, "no address", -1, Bound::None, "no address", 11,
     "bind() failed with error 10049\n", false},
    // Longer than the 32 bytes the library reads: the site's value stays.
    {"TooLong", true, "127.0.0.1 on the units' own network", 1, Bound::Any,
     "127.0.0.1 on the units' own network", 36, nullptr, false},
};

const char kEmptyLine[] = "\nConnection was closed.\n";

// What the library's socket hears: an empty datagram to 127.0.0.5 reaches it
// only when it is bound to any address; one to 127.0.0.1 reaches it either
// way, and comes after the first from the same sender.
Bound ProbeBinding(TraceCapture &trace, int port)
{
    const int before = trace.Count(kEmptyLine);
    SendEmptyDatagram("127.0.0.5", port);
    SendEmptyDatagram("127.0.0.1", port);
    if (!trace.WaitFor(kEmptyLine, 5000, before + 1)) {
        return Bound::None;
    }
    SleepMs(300);
    return trace.Count(kEmptyLine) - before == 2 ? Bound::Any : Bound::LoopbackOnly;
}

class RegistryTest : public WineTest, public ::testing::WithParamInterface<RegistryCase>
{
};

TEST_P(RegistryTest, AdapterValue)
{
    const RegistryCase &c = GetParam();
    if (c.windowsOnly && UnderWine()) {
        GTEST_SKIP() << "Wine binds a datagram socket asked for a foreign address to 0.0.0.0";
    }
    if (c.present) {
        ASSERT_NO_FATAL_FAILURE(WriteAdapterValue(c.text));
    } else {
        ASSERT_NO_FATAL_FAILURE(DeleteAdapterValue());
        ASSERT_FALSE(ReadAdapterValue().exists);
    }

    EXPECT_EQ(Open(), c.open);
    if (c.line != nullptr) {
        EXPECT_EQ(Trace().Count(c.line), 1);
    }
    if (c.bound != Bound::None) {
        const int port = Trace().LastPort();
        ASSERT_NE(port, 0);
        EXPECT_EQ(ProbeBinding(Trace(), port), c.bound);
    }
    const AdapterValue v = ReadAdapterValue();
    EXPECT_TRUE(v.exists);
    EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(v.data, std::string(c.after, c.afterSize));
}

INSTANTIATE_TEST_SUITE_P(Wine, RegistryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RegistryCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
} // namespace winetest
