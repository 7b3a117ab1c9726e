// SPDX-License-Identifier: Apache-2.0
#include "platform/Env.h"

#include <cstdlib>

namespace plat
{

bool GetEnv(const char *name, std::string *value)
{
    const char *v = std::getenv(name);
    // An unset variable leaves *value untouched; one set to an empty string still succeeds.
    if (v == nullptr) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace plat
