// SPDX-License-Identifier: Apache-2.0
// The registry as a directory tree under a private KIVAPI_REGISTRY_ROOT.
#include "platform/Registry.h"

#include "KivSettings.h"
#include "support/TempRegistry.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>

namespace
{

namespace fs = std::filesystem;
using namespace plat;

constexpr const char *kKey = kivsettings::kKey;
constexpr const char *kValue = kivsettings::kAdapterValue;
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidHandle = 6;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorMoreData = 234;

class RegistryTest : public ::testing::Test
{
  protected:
    // Opening does not create a key, as MissingKeyAndMissingValue shows, so kKey must already
    // exist in the private root at this point.
    void SetUp() override { ASSERT_EQ(RegOpenLocalMachineKey(kKey, kRegKeyReadWrite, &m_key), 0); }
    void TearDown() override { RegCloseKey(m_key); }

    // Stores exactly the bytes given and adds no terminator; a test that wants the NUL appends it
    // itself.
    int Write(const std::string &bytes, const char *name = kValue)
    {
        return RegSetValue(m_key, name, kRegSz, reinterpret_cast<const uint8_t *>(bytes.data()),
                           static_cast<uint32_t>(bytes.size()));
    }
    // The value's bytes read through a buffer of `cap` bytes; *err gets the result.
    std::string Read(uint32_t cap, int *err, const char *name = kValue)
    {
        // The filler makes bytes that the query reports but did not write stand out. `size` goes
        // in as the capacity and comes back as the value's length.
        std::string buf(cap, '\x55');
        uint32_t size = cap;
        *err = RegQueryValue(m_key, name, reinterpret_cast<uint8_t *>(buf.data()), &size);
        return *err == 0 ? buf.substr(0, size) : std::string();
    }
    size_t FilesIn(const std::string &dir) const
    {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }

    // Being a member, it is constructed before SetUp opens the key and destroyed after TearDown
    // has closed it.
    kivtest::TempRegistry m_reg;
    RegKey m_key = kNoKey;
};

TEST_F(RegistryTest, MissingKeyAndMissingValue)
{
    RegKey other = kNoKey;
    EXPECT_EQ(RegOpenLocalMachineKey("SOFTWARE\\Orvantis\\Nothing", kRegKeyReadWrite, &other),
              kErrorFileNotFound);
    EXPECT_EQ(other, kNoKey);
    // Starts as success, so the error expected below can only come from the query.
    int err = 0;
    Read(32, &err);
    EXPECT_EQ(err, kErrorFileNotFound);
}

TEST_F(RegistryTest, WriteThenReadBackExactly)
{
    const std::string cases[] = {
        std::string(1, '\0'), // the empty string value
        std::string("127.0.0.1") + '\0',
        std::string("\x01\x00\xFF\x00\x02", 5), // binary data with inner NULs
        std::string(32, 'x'),                   // exactly the buffer, no terminator
    };
    for (const std::string &bytes : cases) {
        ASSERT_EQ(Write(bytes), 0);
        // The file is read directly as well, so an alteration on write that the query undoes would
        // still be noticed.
        std::ifstream in(m_reg.ValuePath(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
        int err = -1;
        EXPECT_EQ(Read(32, &err), bytes);
        EXPECT_EQ(err, 0);
    }
}

TEST_F(RegistryTest, ReadIntoASmallerBufferFailsWithTheSizeNeeded)
{
    m_reg.SetAdapter("192.168.100.200"); // 16 bytes with its NUL
    std::string buf(8, '\0');
    uint32_t size = 8;
    // The 16 bytes needed do not fit into 8, so the call fails but still puts the needed size into
    // `size`. A second query with exactly that capacity succeeds.
    EXPECT_EQ(RegQueryValue(m_key, kValue, reinterpret_cast<uint8_t *>(buf.data()), &size),
              kErrorMoreData);
    EXPECT_EQ(size, 16u);
    int err = -1;
    EXPECT_EQ(Read(16, &err), std::string("192.168.100.200") + '\0');
    EXPECT_EQ(err, 0);
}

TEST_F(RegistryTest, ReplaceLeavesOneFileWithTheNewBytes)
{
    // The new value is much shorter than the old one, so leftover bytes would show if the file
    // were overwritten without being cut.
    ASSERT_EQ(Write(std::string(200, 'a')), 0);
    ASSERT_EQ(Write("b"), 0);
    EXPECT_EQ(m_reg.AdapterRaw(), "b");
    EXPECT_EQ(FilesIn(m_reg.KeyDir()), 1u); // no temporary file left behind
}

// A reader racing the writer sees the old bytes or the new ones, never a mix.
TEST_F(RegistryTest, ReaderNeverSeesAPartialWrite)
{
    // Different letters and lengths make a mix of the two values unequal to both. The reader's
    // 4096-byte buffer holds either, so a size error cannot arise from them.
    const std::string small(10, 's');
    const std::string large(3000, 'L');
    ASSERT_EQ(Write(small), 0);
    std::atomic<bool> stop{false};
    auto writer = std::async(std::launch::async, [&] {
        // The fixed limit matters when an ASSERT below leaves the test early: the future's
        // destructor waits for this loop, and `stop` is then never set.
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            Write(i % 2 == 0 ? large : small);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        int err = -1;
        const std::string got = Read(4096, &err);
        ASSERT_EQ(err, 0);
        ASSERT_TRUE(got == small || got == large) << "read " << got.size() << " bytes";
    }
    stop = true;
    writer.get();
}

TEST_F(RegistryTest, NamesThatWouldLeaveTheRootAreRefused)
{
    // Covers parent and current directory parts, a forward slash as separator, and an empty part
    // between two backslashes.
    const char *keys[] = {"SOFTWARE\\..\\..\\..", "..", "SOFTWARE\\Orvantis\\.\\ZEK",
                          "SOFTWARE/Orvantis/ZEK", "SOFTWARE\\\\Orvantis"};
    for (const char *k : keys) {
        RegKey other = kNoKey;
        EXPECT_EQ(RegOpenLocalMachineKey(k, kRegKeyReadWrite, &other), kErrorInvalidParameter) << k;
        EXPECT_EQ(other, kNoKey) << k;
    }
    const char *values[] = {"..", ".", "../../escaped", "a/b", ""};
    for (const char *v : values) {
        EXPECT_EQ(Write("x", v), kErrorInvalidParameter) << v;
        int err = 0;
        Read(8, &err, v);
        EXPECT_EQ(err, kErrorInvalidParameter) << v;
    }
    EXPECT_FALSE(fs::exists(m_reg.Root() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/escaped"));
    // The refused writes must not have left anything in the key's directory either.
    EXPECT_EQ(FilesIn(m_reg.KeyDir()), 0u);
}

TEST_F(RegistryTest, ASubKeyIsNotAValueAndAFileIsNotAKey)
{
    // Keys are directories and values are files, so a name of the wrong kind is reported as not
    // found in both directions.
    fs::create_directories(m_reg.KeyDir() + "/Sub");
    int err = 0;
    Read(8, &err, "Sub");
    EXPECT_EQ(err, kErrorFileNotFound);
    m_reg.SetAdapter("1.2.3.4");
    RegKey other = kNoKey;
    EXPECT_EQ(RegOpenLocalMachineKey("SOFTWARE\\Orvantis\\ZEK\\KivNetworkAdapterIpAddress",
                                     kRegKeyReadWrite, &other),
              kErrorFileNotFound);
}

TEST_F(RegistryTest, ClosedKeyIsInvalid)
{
    m_reg.SetAdapter("1.2.3.4");
    RegCloseKey(m_key);
    int err = 0;
    Read(32, &err);
    EXPECT_EQ(err, kErrorInvalidHandle);
    EXPECT_EQ(Write("x"), kErrorInvalidHandle);
    RegCloseKey(m_key); // a second close is harmless
    m_key = kNoKey;
}

TEST_F(RegistryTest, ReadOnlyAccessCannotWrite)
{
    RegKey readOnly = kNoKey;
    // The open itself succeeds with this access value; the refusal comes at the write.
    ASSERT_EQ(RegOpenLocalMachineKey(kKey, 0x20019, &readOnly), 0);
    EXPECT_EQ(RegSetValue(readOnly, kValue, kRegSz, reinterpret_cast<const uint8_t *>("x"), 1),
              kErrorAccessDenied);
    RegCloseKey(readOnly);
}

} // namespace
