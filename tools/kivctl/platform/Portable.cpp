// SPDX-License-Identifier: Apache-2.0
// What kivctl's platform layer does the same way on every OS, written once
// beside posix/ and win32/.
#include "platform/File.h"
#include "platform/System.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kivctl::os
{

File::~File()
{
    Close();
}

std::string TempNameBeside(const std::string &target, uint32_t random)
{
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random));
    return target + suffix;
}

void RemoveTree(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool GetEnv(const char *name, std::string *value)
{
    const char *v = std::getenv(name);
    if (v == nullptr) {
        return false;
    }
    *value = v;
    return true;
}

} // namespace kivctl::os
