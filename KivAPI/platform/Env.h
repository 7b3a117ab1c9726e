// SPDX-License-Identifier: Apache-2.0
// The process's environment, read as the host last set it.
#pragma once

#include <string>

namespace plat
{

// The value of the environment variable `name`, in UTF-8, or false when it is
// not set. On Windows this is the process's environment block, which sees
// what the host set with SetEnvironmentVariable or its own C runtime's
// putenv; the C runtime's getenv of the library would not.
bool GetEnv(const char *name, std::string *value);

} // namespace plat
