// SPDX-License-Identifier: Apache-2.0
// Open and Close of KivAPI.dll on Winsock under Wine: their trace lines, the
// local port search, and a close that ends the blocked receive quietly.
#include "stream/Policy.h"
#include "suite/WineTest.h"

#include <cstdio>
#include <memory>

namespace winetest
{
namespace
{

constexpr int kFirstPort = policy::kLocalPortFirst;
constexpr int kLastPort = policy::kLocalPortLast;

using OpenCloseTest = WineTest;

TEST_F(OpenCloseTest, ReopenBindsTheSamePortAndCloseTracesNoReceiveError)
{
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const int first = Trace().LastPort();
    Close();
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const int second = Trace().LastPort();
    Close();

    EXPECT_GE(first, kFirstPort);
    EXPECT_LE(first, kLastPort);
    EXPECT_EQ(second, first) << "the port is free again after the close";
    char opening[80];
    std::snprintf(opening, sizeof opening, "Opening... CKivDataStrm Listening on UDP Port %04X\n",
                  first);
    EXPECT_EQ(Trace().Text().find(opening), 0u);
    EXPECT_EQ(Trace().Count(opening), 2);
    EXPECT_EQ(Trace().Count("\nCKivDataStrm sent DiscoverService request to all.\n"), 2);
    EXPECT_EQ(Trace().Count("Opening Completed\n"), 2);
    EXPECT_EQ(Trace().Count("Closing... "), 2);
    EXPECT_EQ(Trace().Count("Closing completed\n"), 2);
    // Wine's closesocket ends the blocked recvfrom with 10022 where Windows
    // gives 10004; either way the close must not show up as a receive error.
    EXPECT_EQ(Trace().Count("recv() failed"), 0);
}

TEST_F(OpenCloseTest, CloseWithoutOpenTracesItsTwoLinesOnly)
{
    Close();
    EXPECT_EQ(Trace().Text(), "Closing... Closing completed\n");
}

TEST_F(OpenCloseTest, PortSearchSkipsPortsInUseAndResumesFromTheLastPortBound)
{
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    const int p = Trace().LastPort();
    Close();
    ASSERT_LE(p + 3, kLastPort);
    {
        BoundSocket a("127.0.0.1", p);
        BoundSocket b("0.0.0.0", p + 1);
        BoundSocket c("127.0.0.1", p + 2);
        ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok())
            << a.Error() << " " << b.Error() << " " << c.Error();
        ASSERT_EQ(Open(), KIV_OPEN_OK);
        EXPECT_EQ(Trace().LastPort(), p + 3);
        Close();
    }
    // The ports below are free again, but the search never goes back.
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    EXPECT_EQ(Trace().LastPort(), p + 3);
}

TEST_F(OpenCloseTest, EveryPortInUseFailsTheOpenWithAddressInUse)
{
    std::vector<std::unique_ptr<BoundSocket>> held;
    for (int port = kFirstPort; port <= kLastPort; ++port) {
        held.push_back(std::make_unique<BoundSocket>("127.0.0.1", port));
        ASSERT_TRUE(held.back()->Ok()) << "port " << port << ": " << held.back()->Error();
    }
    EXPECT_EQ(Open(), KIV_OPEN_FAILED);
    EXPECT_EQ(Trace().Count("bind() failed with error 10048\n"), 1);
    EXPECT_EQ(Trace().Count("CKivDataStrm failed to open\n"), 1);
    EXPECT_EQ(Trace().Count("Opening Completed"), 0);

    // The counter stopped at the last port, which is free once released.
    held.clear();
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    EXPECT_EQ(Trace().LastPort(), kLastPort);
}

} // namespace
} // namespace winetest
