// SPDX-License-Identifier: Apache-2.0
// The library releases the network stack only as often as it started it: a
// release without a start would take away one of the host's own references
// to the stack (on Windows, the host's sockets could stop working).
#include "KivAPI.h"
#include "platform/Net.h"
#include "stream/KivDataStrm.h"
#include "support/TempRegistry.h"
#include "support/TestNet.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace
{

class NetStackBalanceTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kivtest::RequirePrivateNetns());
        base = plat::NetReferencesForTest();
    }
    void TearDown() override
    {
        if (g_DataStrm.IsOpened()) {
            Close();
        }
        plat::SetNetStartupFailureForTest(0);
    }
    int Held() const { return plat::NetReferencesForTest() - base; }

    int base = 0;
    kivtest::TraceCapture trace;
};

TEST_F(NetStackBalanceTest, EachWayThroughOpenAndCloseLeavesTheStackAsItFoundIt)
{
    kivtest::LoopbackRegistry reg;
    ASSERT_EQ(Open(), KIV_OPEN_OK);
    EXPECT_EQ(Held(), 1);
    Close();
    EXPECT_EQ(Held(), 0);

    Close(); // without Open: the two lines, nothing released
    EXPECT_EQ(Held(), 0);

    plat::SetNetStartupFailureForTest(10091);
    EXPECT_EQ(Open(), KIV_OPEN_FAILED);
    EXPECT_EQ(Held(), 0);
    plat::SetNetStartupFailureForTest(0);

    reg.SetAdapter("10.255.255.1"); // not on this host: the bind fails
    EXPECT_EQ(Open(), KIV_OPEN_FAILED);
    EXPECT_EQ(Held(), 0);
    EXPECT_EQ(trace.Count("Closing... Closing completed\n"), 2);
    EXPECT_TRUE(trace.Contains("WSAStartup failed with error 10091\n"));
}

} // namespace
