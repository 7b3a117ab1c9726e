// SPDX-License-Identifier: Apache-2.0
// The library's trace on a standard output whose reader has stopped: a full
// pipe. Neither the host's calls nor the receive and timer threads may wait
// for it; what it does not take is dropped and counted, and the count is
// traced once it takes data again.
#include "E2eFixture.h"
#include "support/FullPipeOnStdout.h"

namespace
{

using e2e::Drained;
using e2e::E2eTest;
using e2e::NowMs;

TEST_F(E2eTest, AStoppedTraceReaderStopsNoThreadAndTheDropsAreCounted)
{
    kivsim::SimConfig sc;
    sc.units.push_back(kivsim::DefaultUnit(0));
    sc.announceEveryMs = 20; // the receive thread traces each announcement
    sc.maxRunMs = 60000;
    kivsim::Simulator sim(sc);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;

    // While fd 1 is the full pipe nothing here may print: a failure message
    // of the test itself would wait on the pipe for ever. What happens is
    // kept, and judged once the reader is gone.
    struct Seen {
        bool readerOk = false;
        int32_t opened = -1;
        int32_t listed = 0;
        int32_t connected = 0;
        int refreshFailures = 0;
        int32_t accessResult = -1;
        int32_t endResult = -1;
        int64_t firstDifference = -2;
        std::string before;
        std::string drained;
    } seen;
    {
        kivtest::FullPipeOnStdout reader;
        seen.readerOk = reader.Ok();
        if (seen.readerOk) {
            seen.opened = Open();
            const int64_t end = NowMs() + 20000;
            while (GetNumberOfKIVs() < 1 && NowMs() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            seen.listed = GetNumberOfKIVs();
            seen.connected = seen.listed >= 1 ? ConnectToKIV(0) : 0;
            for (int i = 0; i < 20; ++i) {
                seen.refreshFailures += RefreshAvailableKIVs() != 0 ? 1 : 0;
            }
            // A read runs to its end: its data, its answer and the status
            // polls are all handled while their lines go nowhere.
            RemoveAllBlocks();
            if (seen.connected == 1) {
                seen.accessResult = AccessData(1, 0, 4000, 3000, 0, 0, 512, nullptr);
            }
            if (seen.accessResult == 0) {
                Drained d;
                seen.endResult = RunToEnd(&d, 60000);
                seen.firstDifference = e2e::FirstDifference(d.bytes, Pattern(4000, 3000));
            }
            seen.before = reader.Drain();
            Close();
            seen.drained = reader.Drain();
        }
    }
    ASSERT_TRUE(seen.readerOk);
    ASSERT_EQ(seen.opened, KIV_OPEN_OK);
    ASSERT_GE(seen.listed, 1);
    ASSERT_EQ(seen.connected, 1);
    EXPECT_EQ(seen.refreshFailures, 0);
    ASSERT_EQ(seen.accessResult, 0);
    ASSERT_EQ(seen.endResult, 0);
    EXPECT_EQ(seen.firstDifference, -1);
    EXPECT_EQ(seen.before, std::string(seen.before.size(), 'x')) << "no line may have gone in";
    const std::string &drained = seen.drained;
    // The count comes first, then Close's lines whole.
    const std::string prefix = "\nTrace lines dropped: ";
    ASSERT_EQ(drained.compare(0, prefix.size(), prefix), 0) << drained;
    const long dropped = std::strtol(drained.c_str() + prefix.size(), nullptr, 10);
    EXPECT_GT(dropped, 20) << drained;
    EXPECT_NE(drained.find(", the trace's output took no more\nClosing... "), std::string::npos)
        << drained;
    EXPECT_NE(drained.find("Closing completed\n"), std::string::npos) << drained;
}

} // namespace
