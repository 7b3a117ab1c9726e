// SPDX-License-Identifier: Apache-2.0
// Opening and closing the stream object: socket, port search, workers and
// their stop, refusal of a second open, destruction. Each test runs in a
// private network namespace and binds the stream to 127.0.0.1.
#include "EngineTestPeer.h"
#include "stream/KivDataStrm.h"
#include "stream/Policy.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "support/TraceCapture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using enginetest::Loopback;
using enginetest::UdpPeer;

// The search range includes both ends. The port is traced in hex: CC47 is 52295, the first, and
// CCAB is 52395, the last, which makes 101 ports.
constexpr uint16_t kFirstPort = policy::kLocalPortFirst;
constexpr uint16_t kLastPort = policy::kLocalPortLast;

class OpenCloseTest : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp keeps the test body from running, so without a private namespace no
    // test gets as far as binding these fixed ports.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns()); }

    // The closed state as seen from inside: flags, socket, event and thread handles all back at
    // their empty values. It holds equally for a stream that was closed, one whose open failed and
    // one not opened yet. The local port is left out on purpose, because it keeps its value after
    // a close or a failed open.
    void ExpectClosed(const CKivDataStrm &s)
    {
        EXPECT_FALSE(s.IsOpened());
        EXPECT_EQ(KivDataStrmTestSeam::TimerRun(s).load(), 0);
        EXPECT_EQ(KivDataStrmTestSeam::RecvRun(s).load(), 0);
        EXPECT_EQ(KivDataStrmTestSeam::Socket(s).load(), plat::kNoSocket);
        EXPECT_EQ(KivDataStrmTestSeam::StatusEvent(s).load(), plat::kNoEvent);
        EXPECT_EQ(KivDataStrmTestSeam::TimerThread(s), plat::kNoThread);
        EXPECT_EQ(KivDataStrmTestSeam::RecvThread(s), plat::kNoThread);
    }

    // Fixture members are built before the test body and outlive it, so a stream local to the body
    // is created and destroyed with both of these in place.
    kivtest::LoopbackRegistry reg;
    kivtest::TraceCapture trace;
};

TEST_F(OpenCloseTest, OpenBindsTheFirstPortStartsBothWorkersAndBroadcasts)
{
    CKivDataStrm s;
    ASSERT_TRUE(s.Open());
    // Comparing the whole text also fixes the order: the port is bound and reported before the
    // discovery request goes out.
    EXPECT_EQ(trace.Text(), "CKivDataStrm Listening on UDP Port CC47\n"
                            "\nCKivDataStrm sent DiscoverService request to all.\n");
    EXPECT_TRUE(s.IsOpened());
    EXPECT_EQ(KivDataStrmTestSeam::TimerRun(s).load(), 1);
    EXPECT_EQ(KivDataStrmTestSeam::RecvRun(s).load(), 1);
    EXPECT_NE(KivDataStrmTestSeam::StatusEvent(s).load(), plat::kNoEvent);
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(s), kFirstPort);
    // Only the address is compared here, so the port 0 given to Loopback plays no part.
    EXPECT_EQ(KivDataStrmTestSeam::LocalAddr(s).sin_addr, Loopback(1, 0).sin_addr);
    EXPECT_EQ(KivDataStrmTestSeam::LocalAddr(s).sin_port, plat::HostToNet16(kFirstPort));
    EXPECT_EQ(KivDataStrmTestSeam::BroadcastAddr(s).sin_family, plat::kAfInet);
    EXPECT_EQ(KivDataStrmTestSeam::BroadcastAddr(s).sin_port, plat::HostToNet16(52293));
    // All bits set read the same in either byte order, so no conversion is needed.
    EXPECT_EQ(KivDataStrmTestSeam::BroadcastAddr(s).sin_addr, 0xFFFFFFFFu);
    // A second bind to the same address and port fails as long as the stream holds it.
    EXPECT_FALSE(UdpPeer(1, kFirstPort).Bound());

    trace.Clear();
    s.Close();
    ExpectClosed(s);
    EXPECT_EQ(trace.Text(), "");
    EXPECT_TRUE(UdpPeer(1, kFirstPort).Bound()); // the socket is gone
}

TEST_F(OpenCloseTest, PortSearchBindsTheNextFreePort)
{
    // Ports 52295, 52296 and 52298 are taken, leaving a gap at 52297 (CC49). The third peer lies
    // beyond the gap, so the search has to stop in it.
    UdpPeer a(1, kFirstPort), b(1, kFirstPort + 1), c(1, kFirstPort + 3);
    ASSERT_TRUE(a.Bound() && b.Bound() && c.Bound());
    CKivDataStrm s;
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(s), kFirstPort + 2);
    EXPECT_TRUE(trace.Contains("CKivDataStrm Listening on UDP Port CC49\n"));
    s.Close();
}

TEST_F(OpenCloseTest, AllPortsTakenFailsAtTheLastPortAndReleasesTheSocket)
{
    std::vector<std::unique_ptr<UdpPeer>> held;
    for (int port = kFirstPort; port <= kLastPort; ++port) {
        held.push_back(std::make_unique<UdpPeer>(1, static_cast<uint16_t>(port)));
        ASSERT_TRUE(held.back()->Bound()) << port;
    }
    CKivDataStrm s;
    EXPECT_FALSE(s.Open());
    // 10048 is the Winsock code for an address in use. The exact match means one line for the
    // whole search, not one for each of the 101 ports tried.
    EXPECT_EQ(trace.Text(), "bind() failed with error 10048\n");
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(s), kLastPort);
    ExpectClosed(s);

    // The counter does not go back: the next open starts at the last port.
    held.clear();
    trace.Clear();
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(s), kLastPort);
    EXPECT_TRUE(trace.Contains("Port CCAB\n"));
    s.Close();
}

TEST_F(OpenCloseTest, OpenCloseOpenBindsTheSamePortAndKeepsTheUnits)
{
    CKivDataStrm s;
    // The unit goes in before the first open, so the count of 1 at the end shows that neither the
    // opens nor the close between them empties the registry.
    KivDataStrmTestSeam::InsertUnit(s, Loopback(2, 52293), enginetest::InfoRecord("KEPT").data());
    ASSERT_TRUE(s.Open());
    const uint16_t first = KivDataStrmTestSeam::LocalPort(s);
    s.Close();
    ASSERT_TRUE(s.Open());
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(s), first);
    EXPECT_EQ(KivDataStrmTestSeam::TimerRun(s).load(), 1);
    EXPECT_EQ(KivDataStrmTestSeam::RecvRun(s).load(), 1);
    EXPECT_EQ(s.GetNumberOfKIVs(), 1);
    s.Close();
    ExpectClosed(s);
}

TEST_F(OpenCloseTest, CloseWhileTheReceiveThreadIsBlockedTracesNoReceiveError)
{
    CKivDataStrm s;
    ASSERT_TRUE(s.Open());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let it block in the receive
    s.Close();
    ExpectClosed(s);
    // Close has to end a receive that is waiting in another thread, and the failure that this
    // causes there must not be reported as an error.
    EXPECT_FALSE(trace.Contains("recv() failed"));
}

// The run flags are raised before the workers start: a close at once still
// stops them, and no worker raises its flag again after the close.
TEST_F(OpenCloseTest, CloseRightAfterOpenStopsBothWorkers)
{
    CKivDataStrm s;
    // Repeated because the outcome depends on how far each worker has got when the close comes; a
    // single round could miss the bad timing.
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(s.Open());
        s.Close();
        ExpectClosed(s);
    }
    // Gives a worker that started late the time to write its flag before the last look.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(KivDataStrmTestSeam::TimerRun(s).load(), 0);
    EXPECT_EQ(KivDataStrmTestSeam::RecvRun(s).load(), 0);
}

TEST_F(OpenCloseTest, OpenOnAnOpenStreamIsRefusedAndChangesNothing)
{
    CKivDataStrm s;
    ASSERT_TRUE(s.Open());
    // The handles are noted before the refused call, so that a replaced socket, thread or event
    // would show up as a difference afterwards.
    const plat::SocketHandle sock = KivDataStrmTestSeam::Socket(s).load();
    const plat::ThreadHandle timer = KivDataStrmTestSeam::TimerThread(s),
                             recv = KivDataStrmTestSeam::RecvThread(s);
    const plat::EventHandle ev = KivDataStrmTestSeam::StatusEvent(s).load();
    trace.Clear();
    EXPECT_FALSE(s.Open());
    EXPECT_EQ(trace.Text(), "");
    EXPECT_TRUE(s.IsOpened());
    EXPECT_EQ(KivDataStrmTestSeam::Socket(s).load(), sock);
    EXPECT_EQ(KivDataStrmTestSeam::TimerThread(s), timer);
    EXPECT_EQ(KivDataStrmTestSeam::RecvThread(s), recv);
    EXPECT_EQ(KivDataStrmTestSeam::StatusEvent(s).load(), ev);
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(s), kFirstPort);

    // Still receiving on the first socket.
    UdpPeer unit(2, 52293);
    // The count can only rise from 0 to 1 if the receive thread picks up this datagram, which
    // happens in its own time, hence the wait.
    ASSERT_TRUE(unit.SendTo(kFirstPort, enginetest::Announcement(enginetest::InfoRecord("U"))));
    EXPECT_TRUE(enginetest::WaitFor([&] { return s.GetNumberOfKIVs() == 1; }));
    s.Close();
    ExpectClosed(s);
}

TEST_F(OpenCloseTest, CloseWithoutOpenDoesNothing)
{
    CKivDataStrm s;
    s.Close();
    ExpectClosed(s);
    EXPECT_EQ(trace.Text(), "");
}

TEST_F(OpenCloseTest, DestructionClosesAnOpenStream)
{
    auto s = std::make_unique<CKivDataStrm>();
    ASSERT_TRUE(s->Open());
    s.reset();
    // The bind follows the destructor directly, so the socket must already be released when the
    // destructor returns.
    EXPECT_TRUE(UdpPeer(1, kFirstPort).Bound());
}

// At process end the platform may have ended the workers before the
// library is unloaded: their flags stay 0 after the stop, and the
// destructor must give up waiting.
TEST_F(OpenCloseTest, DestructionDoesNotWaitForWorkersThatAreGone)
{
    auto *s = new CKivDataStrm;
    // Set by hand so that the destructor finds a stream marked open, with no socket or thread
    // behind it.
    KivDataStrmTestSeam::Opened(*s) = true;
    KivDataStrmTestSeam::TimerRun(*s).store(1); // as if running, but no thread is there to answer
    KivDataStrmTestSeam::RecvRun(*s).store(1);
    std::atomic<bool> done{false};
    // The delete runs in a detached thread so that a destructor that hangs fails the bounded wait
    // below instead of blocking the whole test run.
    std::thread([s, &done] {
        delete s;
        done = true;
    }).detach();
    EXPECT_TRUE(enginetest::WaitFor([&] { return done.load(); }, 30000));
}

// Two processes in the same namespace: the first keeps 52295, so the second
// binds 52296.
TEST_F(OpenCloseTest, TwoProcessesBindConsecutivePorts)
{
    // One pipe brings the child's port to the parent, the other tells the child it may close. Both
    // must exist before the fork to be shared.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    // Forked before this test creates a stream: a fork copies only the calling thread, so a stream
    // opened earlier would have no workers in the child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CKivDataStrm s;
        // The child reports through the pipe, with 0 standing for a failed open, and leaves the
        // checks to the parent.
        const uint16_t port = s.Open() ? KivDataStrmTestSeam::LocalPort(s) : 0;
        (void)!write(toParent[1], &port, sizeof port);
        char c = 0;
        pollfd p{toChild[0], POLLIN, 0};
        poll(&p, 1, 20000); // until the parent has opened, at most 20 s
        (void)!read(toChild[0], &c, 1);
        // Closing any earlier could free 52295 again, and the parent would then bind that port
        // instead of the next one.
        s.Close();
        // Leaves without returning into the test framework, which would otherwise carry on in the
        // child as a second test run.
        _exit(0);
    }
    uint16_t childPort = 0;
    pollfd p{toParent[0], POLLIN, 0};
    // Waiting for the child's port puts its open first, which decides who gets 52295. The time
    // limit turns a stuck child into a failure.
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    ASSERT_EQ(read(toParent[0], &childPort, sizeof childPort),
              static_cast<ssize_t>(sizeof childPort));
    CKivDataStrm s;
    const bool opened = s.Open();
    const uint16_t port = KivDataStrmTestSeam::LocalPort(s);
    (void)!write(toChild[1], "x", 1);
    int status = 0;
    waitpid(pid, &status, 0);
    s.Close();
    // The child is reaped and the pipes are closed before the checks, so a failed expectation
    // leaves nothing behind.
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
        close(fd);
    }
    EXPECT_EQ(childPort, kFirstPort);
    EXPECT_TRUE(opened);
    EXPECT_EQ(port, kFirstPort + 1);
}

} // namespace
