// SPDX-License-Identifier: Apache-2.0
// Writes through KivAPI.dll: the data go out in chunks of two 512-byte units
// or 1000 one-byte units, each after the unit acknowledged the one before,
// and the unit then holds exactly what was written.
#include "suite/WineTest.h"

#include <string>

namespace winetest
{
namespace
{

// One write of `count` units from `lba`, with the first LBA of each chunk it must be cut into.
struct WriteCase {
    const char *name;
    uint16_t unitSize;
    int64_t lba;
    int64_t count;
    std::vector<int64_t> chunkLbas;
};

// Five units go out as two, two and one, so the chunks start at 100, 102 and 104. The 2500
// one-byte units go out as 1000, 1000 and 500.
const WriteCase kCases[] = {
    {"FiveUnitsOf512", 512, 100, 5, {100, 102, 104}},
    {"OneByteUnits", 1, 3000, 2500, {3000, 4000, 5000}},
};

std::vector<uint8_t> Data(const WriteCase &c)
{
    std::vector<uint8_t> v(static_cast<size_t>(c.count * c.unitSize));
    for (size_t i = 0; i < v.size(); ++i) {
        // The cast keeps the low byte: indexes 0, 1 and 2 give 3, 10 and 17, and index 37 gives
        // 262, stored as 6.
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return v;
}

class WriteTest : public WineTest, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(WriteTest, GoesOutChunkByChunkAndReadsBack)
{
    const WriteCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekTrio + 1));
    const std::vector<uint8_t> data = Data(c);
    ASSERT_EQ(AccessData(StrmPktAccess_Write, 0, c.lba, c.count, 0, 0, c.unitSize, data.data()), 0);
    ASSERT_EQ(RunToEnd(nullptr, 20000), 0);
    // The trace can lag behind the status, so wait for the closing line before searching the text.
    ASSERT_TRUE(Traced("\nOperation is completed. Error: 0\n"));

    // Request, acknowledgement, next request: never two chunks in flight.
    const std::string t = Trace().Text();
    const std::string ack = "\nStrmPktCmd_AccessData Response Error: 0\n";
    size_t at = 0;
    for (int64_t lba : c.chunkLbas) {
        // The search starts at the previous acknowledgement, so a request sent ahead of that one
        // is not found and the test fails.
        const size_t sent = t.find("\nS=" + std::to_string(lba) + "; ", at);
        ASSERT_NE(sent, std::string::npos) << "no request for the chunk at " << lba;
        at = t.find(ack, sent);
        ASSERT_NE(at, std::string::npos) << "no acknowledgement of the chunk at " << lba;
    }
    // The ordered search above would not notice a surplus acknowledgement; the count does.
    EXPECT_EQ(Trace().Count(ack), static_cast<int>(c.chunkLbas.size()));

    ASSERT_EQ(AccessData(1, 0, c.lba, c.count, 0, 0, c.unitSize, nullptr), 0);
    Drained d;
    ASSERT_EQ(RunToEnd(&d, 20000, c.unitSize), 0);
    EXPECT_EQ(d.bytes, data);
}

INSTANTIATE_TEST_SUITE_P(Wine, WriteTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WriteCase> &i) {
                             // gtest appends this to the test's name, so it must be unique and
                             // free of spaces.
                             return std::string(i.param.name);
                         });

TEST_F(WineTest, WriteThatCannotBeCutIntoChunksIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(OpenAndSelect(kZekTrio + 1));
    const std::vector<uint8_t> data(8192, 0x5A);
    EXPECT_EQ(AccessData(StrmPktAccess_Write, 0, 10, 1, 0, 0, 4096, data.data()),
              KIV_RESULT_CANNOT_CHUNK);
    EXPECT_EQ(AccessData(StrmPktAccess_Write, 0, 10, -1, 0, 0, 512, data.data()),
              KIV_RESULT_CANNOT_CHUNK);
    EXPECT_NE(GetStatus(), KIV_STATUS_IN_PROGRESS);
}

} // namespace
} // namespace winetest
