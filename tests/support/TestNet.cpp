#include "support/TestNet.h"

#include <gtest/gtest.h>
#include <net/if.h>

namespace kivtest
{

std::string InterfaceNames()
{
    std::string names;
    struct if_nameindex *list = if_nameindex();
    if (list == nullptr) {
        return "?";
    }
    for (struct if_nameindex *p = list; p->if_index != 0; ++p) {
        if (!names.empty()) {
            names += ",";
        }
        names += p->if_name;
    }
    if_freenameindex(list);
    return names;
}

void RequirePrivateNetns()
{
    const std::string names = InterfaceNames();
    if (names != "lo") {
        GTEST_FAIL() << "refusing to open the stream: this test must run in a private network "
                        "namespace with loopback only (tests/netns-run.sh), but sees: "
                     << names;
    }
}

} // namespace kivtest
