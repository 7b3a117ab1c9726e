// SPDX-License-Identifier: Apache-2.0
// The registry as the library sees it on POSIX: a directory tree whose root
// is $KIVAPI_REGISTRY_ROOT (default /etc/KivAPI/registry), read and written
// by the library's own tree rules (KivRegistryTree.h); a string value holds
// its terminating NUL.
#include "platform/AdapterSetting.h"

#include "KivRegistryTree.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kivctl::os
{
namespace
{

namespace tree = kivsettings::tree;

std::string KeyDir()
{
    return tree::SettingsKeyDir(tree::Root());
}
std::string ValuePath()
{
    return KeyDir() + "/" + kivsettings::kAdapterValue;
}

std::string Why(const std::string &path, int err)
{
    return path + ": " + std::strerror(err);
}

} // namespace

std::string AdapterSettingLocation()
{
    return ValuePath();
}

bool RegistryRootExists(std::string *root, bool *fromEnvironment)
{
    *root = tree::Root(fromEnvironment);
    struct stat st {
    };
    return stat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the library's open finds: no key or no value is no value; a directory
// of the value's name is a sub key; anything else that is not a regular file
// is refused unopened, so that nothing blocks on a FIFO or opens a device.
bool ReadAdapterValue(AdapterValue *value, std::string *error)
{
    *value = AdapterValue{};
    const std::string dir = KeyDir();
    if (const int err = tree::CheckKeyDir(dir, true, false); err != 0) {
        if (err == ENOENT || err == ENOTDIR) {
            return true; // no key: nothing to read
        }
        *error = Why(dir, err);
        return false;
    }
    tree::ValueKind kind = tree::ValueKind::Missing;
    int fd = -1;
    uint64_t size = 0;
    if (const int err = tree::OpenValue(ValuePath(), &kind, &fd, &size); err != 0) {
        *error = Why(ValuePath(), err);
        return false;
    }
    value->size = size;
    if (kind == tree::ValueKind::Missing || kind == tree::ValueKind::SubKey) {
        value->size = 0;
        return true;
    }
    value->kind = AdapterValue::Kind::NotAValue;
    if (kind == tree::ValueKind::NotAValue) {
        return true;
    }
    uint8_t buf[kAdapterValueSize];
    uint32_t got = 0;
    bool more = false;
    const int err = tree::ReadValue(fd, buf, sizeof buf, &got, &more);
    close(fd);
    if (err != 0) {
        *error = Why(ValuePath(), err);
        return false;
    }
    if (more) {
        value->kind = AdapterValue::Kind::TooLong;
        return true;
    }
    value->kind = AdapterValue::Kind::Bytes;
    value->bytes.assign(reinterpret_cast<const char *>(buf), got);
    return true;
}

bool WriteAdapterSetting(const std::string &text, std::string *error)
{
    const std::string dir = KeyDir();
    if (const int err = tree::MakeKeyDirs(dir); err != 0) {
        *error = Why(dir, err);
        return false;
    }
    const std::string data = text + std::string(1, '\0');
    if (const int err = tree::WriteValue(dir, kivsettings::kAdapterValue, data.data(), data.size());
        err != 0) {
        *error = Why(ValuePath(), err);
        return false;
    }
    return true;
}

} // namespace kivctl::os
