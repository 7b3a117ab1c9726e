// SPDX-License-Identifier: Apache-2.0
#include "KivPrivateNet.h"

#include <net/if.h>

namespace kivsettings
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

} // namespace kivsettings
