// SPDX-License-Identifier: Apache-2.0
// The exports on the library's one stream object: Open and Close with their
// trace lines and results, the network stack failing to start, the refused
// second open, and the answers of the registry exports and a send before
// Open. Runs in a private network namespace, bound to 127.0.0.1.
#include "KivAPI.h"
#include "stream/KivDataStrm.h"
#include "support/KivDataStrmTestSeam.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "support/TraceCapture.h"
#include "support/TraceTarget.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace
{

// Drives the exported calls on the global stream object and compares their results, the exact
// trace text and the state seen through the test seam. OpenedTrace gives the text of a successful
// open, and ExpectNothingRunning says what closed means: no timer run, no receive run, no socket.
// The fixture's TraceCapture is in place before the test body starts. Because g_DataStrm outlives
// a test, TearDown closes a stream that is still open.
std::string OpenedTrace(uint16_t port)
{
    char line[64];
    // The port is printed as upper-case hex of at least four digits: 5000 gives 1388.
    std::snprintf(line, sizeof line, "CKivDataStrm Listening on UDP Port %04X\n", port);
    // `line` ends with a newline and the next piece begins with one, so the expected trace has an
    // empty line between them.
    return std::string("Opening... ") + line +
           "\nCKivDataStrm sent DiscoverService request to all.\nOpening Completed\n";
}

void ExpectNothingRunning()
{
    EXPECT_FALSE(g_DataStrm.IsOpened());
    EXPECT_EQ(KivDataStrmTestSeam::TimerRun(g_DataStrm).load(), 0);
    EXPECT_EQ(KivDataStrmTestSeam::RecvRun(g_DataStrm).load(), 0);
    EXPECT_EQ(KivDataStrmTestSeam::Socket(g_DataStrm).load(), plat::kNoSocket);
}

class ExportsTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns()); }
    void TearDown() override
    {
        // Reached with an open stream when a test does not close it itself or an ASSERT ends it
        // early; the next test's Open would then be refused.
        if (g_DataStrm.IsOpened()) {
            Close();
        }
        // The injected start failure is process-wide state too; zero turns it off for the next
        // test.
        plat::SetNetStartupFailureForTest(0);
    }

    kivtest::TraceCapture trace;
};

TEST_F(ExportsTest, OpenAndCloseTraceTheirLines)
{
    kivtest::LoopbackRegistry reg;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    EXPECT_EQ(trace.Text(), OpenedTrace(KivDataStrmTestSeam::LocalPort(g_DataStrm)));
    EXPECT_TRUE(g_DataStrm.IsOpened());

    trace.Clear();
    Close();
    EXPECT_EQ(trace.Text(), "Closing... Closing completed\n");
    ExpectNothingRunning();
}

TEST_F(ExportsTest, NetworkStackThatCannotStartFailsTheOpen)
{
    kivtest::LoopbackRegistry reg;
    plat::SetNetStartupFailureForTest(10091);
    EXPECT_EQ(Open(), KIV_OPEN_FAILED);
    EXPECT_EQ(trace.Text(), "Opening... WSAStartup failed with error 10091\n");
    ExpectNothingRunning();
}

TEST_F(ExportsTest, FailedStreamOpenGivesMinusOne)
{
    kivtest::TempRegistry reg;
    reg.SetAdapter("10.1.2.3"); // not an address of this host
    EXPECT_EQ(Open(), KIV_OPEN_FAILED);
    EXPECT_EQ(trace.Text(),
              "Opening... bind() failed with error 10049\nCKivDataStrm failed to open\n");
    ExpectNothingRunning();
}

TEST_F(ExportsTest, OpenOnAnOpenStreamIsRefusedAndTheStreamStaysOpen)
{
    kivtest::LoopbackRegistry reg;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    // Handle and port are kept to show that the refused Open replaced neither of them.
    const plat::SocketHandle sock = KivDataStrmTestSeam::Socket(g_DataStrm).load();
    const uint16_t port = KivDataStrmTestSeam::LocalPort(g_DataStrm);
    trace.Clear();
    EXPECT_EQ(Open(), KIV_OPEN_FAILED);
    EXPECT_EQ(trace.Text(), "Opening... CKivDataStrm failed to open\n");
    EXPECT_TRUE(g_DataStrm.IsOpened());
    EXPECT_EQ(KivDataStrmTestSeam::Socket(g_DataStrm).load(), sock);
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(g_DataStrm), port);
    EXPECT_EQ(KivDataStrmTestSeam::RecvRun(g_DataStrm).load(), 1);
    EXPECT_EQ(RefreshAvailableKIVs(), 0); // the socket still sends
}

TEST_F(ExportsTest, OpenCloseOpenBindsTheSamePort)
{
    kivtest::LoopbackRegistry reg;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const uint16_t first = KivDataStrmTestSeam::LocalPort(g_DataStrm);
    Close();
    trace.Clear();
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    // Close has to give the port back, or the second Open could not bind it again.
    EXPECT_EQ(KivDataStrmTestSeam::LocalPort(g_DataStrm), first);
    EXPECT_EQ(trace.Text(), OpenedTrace(first));
}

TEST_F(ExportsTest, CloseWithoutOpenWritesOnlyItsTwoLines)
{
    Close();
    EXPECT_EQ(trace.Text(), "Closing... Closing completed\n");
    ExpectNothingRunning();
}

// Open reads the trace's setting; a refused second Open leaves it alone.
TEST(ExportsTraceTest, OpenSendsTheTraceWhereTheVariableSays)
{
    // This test does not use the fixture, so it checks the namespace and closes the stream itself.
    ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
    kivtest::LoopbackRegistry reg;
    kivtest::TempDir dir;
    const std::string first = dir.Path("first.txt");
    const std::string second = dir.Path("second.txt");
    kivtest::TraceVariable var(first);
    // Catches standard output and error, to show at the end that no trace went there as well.
    kivtest::StdStreams streams;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const uint16_t port = KivDataStrmTestSeam::LocalPort(g_DataStrm);
    // Set changes the environment alone and does not make the trace forget its setting, so what
    // follows shows when the library itself reads the variable.
    var.Set(second);
    EXPECT_EQ(Open(), KIV_OPEN_FAILED);
    Close();
    var.Set(std::string("off"));
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    Close();
    var.Set(second);
    Close(); // without Open: the setting of the last Open holds

    // The first file holds the first Open, the refused one and the first Close. The run under
    // "off" adds nothing to it, and the last Close does not create the second file.
    EXPECT_EQ(kivtest::FileText(first), OpenedTrace(port) +
                                            "Opening... CKivDataStrm failed to open\n"
                                            "Closing... Closing completed\n");
    EXPECT_EQ(kivtest::FileText(second), std::nullopt);
    EXPECT_EQ(streams.Out(), "");
    EXPECT_EQ(streams.Err(), "");
}

TEST_F(ExportsTest, RefreshWhileClosedReturnsTheSendError)
{
    // With no socket to send on, the send fails, and its error is both returned and traced.
    EXPECT_EQ(RefreshAvailableKIVs(), plat::kErrNotSock);
    EXPECT_EQ(trace.Text(), "send() failed: error 10038\n");
}

TEST_F(ExportsTest, RegistryExportsOnAnEmptyRegistry)
{
    EXPECT_EQ(GetNumberOfKIVs(), 0);
    KivInfo info;
    // A fill of non-zero bytes makes a write to the structure visible, so the checks below can
    // tell that the refused calls left it alone.
    std::memset(&info, 0x5A, sizeof info);
    // The last index is the largest uint32_t, which would turn into -1 if it were handled as a
    // signed number.
    for (uint32_t index : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(GetKivInfo(index, &info), 0);
        EXPECT_EQ(ConnectToKIV(index), 0);
    }
    EXPECT_EQ(info.szKivStr1[0], 0x5A);
    EXPECT_EQ(info.abUnitData[7], 0x5A);
    // The refused ConnectToKIV calls must not have set a unit address either.
    EXPECT_EQ(KivDataStrmTestSeam::UnitAddr(g_DataStrm).Load().sin_addr, 0u);
}

TEST_F(ExportsTest, CloseWakesAHostWaitingForAStatusChange)
{
    kivtest::LoopbackRegistry reg;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        WaitForStatusChange(60000);
        done = true;
    });
    // Gives the thread time to enter its wait, so that Close meets a waiting host.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Close();
    // Ten seconds is far below the 60 s of the wait itself, so a wait that merely ran out cannot
    // pass for a wake-up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done.load());
    // A std::thread destroyed while still joinable ends the whole process, so one of the two calls
    // is needed. The join comes quickly, since `done` is set last in the thread.
    if (done) {
        waiter.join();
    } else {
        waiter.detach(); // a wait of 60 s: the test has already failed
    }
}

} // namespace
