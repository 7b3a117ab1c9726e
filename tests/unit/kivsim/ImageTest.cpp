// SPDX-License-Identifier: Apache-2.0
// The synthetic pattern and the image spaces: what a reader gets back is
// what the pattern (or the file) holds, with every write laid over it.
#include "Image.h"

#include "Sim.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace kivsim
{
namespace
{

TEST(Pattern, FillAgreesWithPatternByteForBothUnitSizes)
{
    std::vector<uint8_t> blocks(3 * 512);
    FillPattern(1000, 3, 512, blocks.data());
    for (int i = 0; i < 3 * 512; ++i) {
        ASSERT_EQ(blocks[i], PatternByte(1000 + i / 512, i % 512)) << i;
    }
    // The byte space shows the same bytes at byte address lba * 512 + offset.
    std::vector<uint8_t> bytes(700);
    FillPattern(1000 * 512 + 100, 700, 1, bytes.data());
    for (int i = 0; i < 700; ++i) {
        ASSERT_EQ(bytes[i], blocks[100 + i]) << i;
    }
}

TEST(Pattern, NeighbouringUnitsAndOffsetsDiffer)
{
    // A read shifted by one unit or a few bytes must not verify.
    std::vector<uint8_t> a(512), b(512);
    for (int64_t lba : {int64_t{0}, int64_t{1}, int64_t{1} << 40}) {
        FillPattern(lba, 1, 512, a.data());
        FillPattern(lba + 1, 1, 512, b.data());
        EXPECT_NE(a, b) << lba;
        EXPECT_FALSE(std::equal(a.begin(), a.end() - 8, a.begin() + 8)) << lba;
    }
    std::set<uint8_t> seen(a.begin(), a.end());
    EXPECT_GT(seen.size(), 200u); // not a constant or a short cycle
}

TEST(Image, WritesOverlayThePatternAndStayWithinTheirUnits)
{
    Image img(100, "", 4096);
    Space *s = img.For(512);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(img.For(4096), nullptr);
    std::vector<uint8_t> data(2 * 512, 0xAB);
    s->Write(10, 2, data.data());
    std::vector<uint8_t> got(4 * 512);
    s->Read(9, 4, got.data());
    std::vector<uint8_t> want(4 * 512);
    FillPattern(9, 4, 512, want.data());
    std::fill(want.begin() + 512, want.begin() + 3 * 512, 0xAB);
    EXPECT_EQ(got, want);

    // The byte space is separate, and partial pages keep their neighbours.
    Space *b = img.For(1);
    const uint8_t three[3] = {1, 2, 3};
    b->Write(511, 3, three);
    std::vector<uint8_t> around(5);
    b->Read(510, 5, around.data());
    EXPECT_EQ(around[0], PatternByte(0, 510));
    EXPECT_EQ(around[1], 1);
    EXPECT_EQ(around[3], 3);
    EXPECT_EQ(around[4], PatternByte(1, 2));
}

TEST(Image, ContainsBoundsEveryRun)
{
    Image img(100, "", 10);
    const Space *s = img.For(512);
    struct Case {
        int64_t lba, count;
        bool in;
    };
    const Case cases[] = {{0, 100, true},  {100, 0, true}, {99, 1, true},  {99, 2, false},
                          {101, 0, false}, {-1, 1, false}, {0, -1, false}, {1, INT64_MAX, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(s->Contains(c.lba, c.count), c.in) << c.lba << "+" << c.count;
    }
    EXPECT_TRUE(img.For(1)->Contains(0, 10));
    EXPECT_FALSE(img.For(1)->Contains(0, 11));
}

TEST(Image, FileImageReadsTheFileZeroFillsItsTailAndNeverWritesIt)
{
    char path[] = "/tmp/kivsim-image-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> content(700);
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(::write(fd, content.data(), content.size()), 700);
    ::close(fd);
    {
        Image img(1, path, 16);
        ASSERT_TRUE(img.Ok()) << img.Error();
        Space *s = img.For(512);
        EXPECT_EQ(s->Units(), 2); // 700 bytes round up to two units
        std::vector<uint8_t> got(1024);
        s->Read(0, 2, got.data());
        EXPECT_TRUE(std::equal(content.begin(), content.end(), got.begin()));
        EXPECT_TRUE(std::all_of(got.begin() + 700, got.end(), [](uint8_t v) { return v == 0; }));
        std::vector<uint8_t> ones(512, 1);
        s->Write(0, 1, ones.data());
        s->Read(0, 1, got.data());
        EXPECT_EQ(got[0], 1);
    }
    FILE *f = std::fopen(path, "rb");
    uint8_t first = 0xFF;
    ASSERT_EQ(std::fread(&first, 1, 1, f), 1u);
    std::fclose(f);
    EXPECT_EQ(first, 0);
    ::unlink(path);
    Image missing(1, "/nonexistent/kivsim-image", 16);
    EXPECT_FALSE(missing.Ok());
}

} // namespace
} // namespace kivsim
