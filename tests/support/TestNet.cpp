// SPDX-License-Identifier: Apache-2.0
#include "support/TestNet.h"

#include "KivPrivateNet.h"

#include <gtest/gtest.h>

namespace kivtest
{

// Compares the visible interface names with exactly "lo"; GTEST_FAIL returns from this function
// alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void RequirePrivateNetns()
{
    const std::string names = kivsettings::InterfaceNames();
    if (names != "lo") {
        GTEST_FAIL() << "refusing to open the stream: this test must run in a private network "
                        "namespace with loopback only (tests/netns-run.sh), but sees: "
                     << names;
    }
}

} // namespace kivtest
