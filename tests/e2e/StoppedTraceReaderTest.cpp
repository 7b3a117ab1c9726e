// SPDX-License-Identifier: Apache-2.0
// The library's trace on a standard output whose reader has stopped: a full
// pipe. Neither the host's calls nor the receive and timer threads may wait
// for it; what it does not take is dropped and counted, and the count is
// traced once it takes data again.
#include "E2eFixture.h"

#include <fcntl.h>

namespace
{

using e2e::Drained;
using e2e::E2eTest;
using e2e::NowMs;

// fd 1 on a pipe full to the brim while the object lives; the capture of
// the fixture gets fd 1 back afterwards.
class StoppedReader
{
  public:
    StoppedReader()
    {
        std::fflush(stdout);
        if (::pipe(m_fds) != 0) {
            return;
        }
        ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(m_fds[1], F_SETFL, O_NONBLOCK);
        const char byte = 'x';
        while (::write(m_fds[1], &byte, 1) == 1) {
        }
        ::fcntl(m_fds[1], F_SETFL, 0); // a standard output waits when full
        m_saved = ::dup(1);
        ::dup2(m_fds[1], 1);
    }
    ~StoppedReader()
    {
        ::dup2(m_saved, 1);
        ::close(m_saved);
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    bool Ok() const { return m_saved >= 0; }
    // The reader takes everything in the pipe.
    std::string Drain()
    {
        std::string got;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(m_fds[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
};

TEST_F(E2eTest, AStoppedTraceReaderStopsNoThreadAndTheDropsAreCounted)
{
    kivsim::SimConfig sc;
    sc.units.push_back(kivsim::DefaultUnit(0));
    sc.announceEveryMs = 20; // the receive thread traces each announcement
    sc.maxRunMs = 60000;
    kivsim::Simulator sim(sc);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;

    std::string drained;
    {
        StoppedReader reader;
        ASSERT_TRUE(reader.Ok());
        ASSERT_EQ(Open(), KIV_OPEN_OK);
        const int64_t end = NowMs() + 5000;
        while (GetNumberOfKIVs() < 1 && NowMs() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(GetNumberOfKIVs(), 1);
        ASSERT_EQ(ConnectToKIV(0), 1);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(RefreshAvailableKIVs(), 0);
        }
        // A read runs to its end: its data, its answer and the status polls
        // are all handled while their lines go nowhere.
        RemoveAllBlocks();
        ASSERT_EQ(AccessData(1, 0, 4000, 3000, 0, 0, 512, nullptr), 0);
        Drained d;
        ASSERT_EQ(RunToEnd(&d, 30000), 0);
        EXPECT_EQ(e2e::FirstDifference(d.bytes, Pattern(4000, 3000)), -1);
        const std::string before = reader.Drain();
        EXPECT_EQ(before, std::string(before.size(), 'x')) << "no line may have gone in";
        Close();
        drained = reader.Drain();
    }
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
