// SPDX-License-Identifier: Apache-2.0
// The registry on POSIX: a directory tree, read and written by the tree's
// rules (KivRegistryTree.h), which kivctl and the tests share. This file adds
// the keys' handles and turns the results into the Windows error numbers, so
// callers see the same codes.
#include "platform/Registry.h"

#include "KivRegistryTree.h"
#include "KivSettings.h"
#include "platform/SlotHandle.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace plat
{

namespace
{

namespace tree = kivsettings::tree;

enum : int {
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorNotEnoughMemory = 8,
    kErrorWriteFault = 29,
    kErrorInvalidParameter = 87,
    kErrorInvalidHandle = 6,
    kErrorMoreData = 234,
    kErrorCantRead = kRegErrCantRead,
};

// Access rights that need the directory readable or writable.
constexpr uint32_t kReadRights = 0x0001 | 0x0008;  // query value, enumerate sub keys
constexpr uint32_t kWriteRights = 0x0002 | 0x0004; // set value, create sub key

constexpr uint32_t kKeySlots = 256;

struct KeySlot {
    uint32_t gen = 1;
    bool open = false;
    uint32_t access = 0;
    std::string dir;
};

struct KeyTable {
    std::mutex mutex;
    KeySlot slots[kKeySlots];
};

KeyTable &Keys()
{
    static KeyTable *table = new KeyTable;
    return *table;
}

int ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return kErrorSuccess;
    case ENOENT:
    case ENOTDIR:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrorAccessDenied;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    case EINVAL:
        return kErrorInvalidParameter;
    default:
        return kErrorWriteFault;
    }
}

RegKey AllocateKey(const std::string &dir, uint32_t access)
{
    KeyTable &t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (uint32_t i = 0; i < kKeySlots; ++i) {
        KeySlot &slot = t.slots[i];
        if (!slot.open) {
            slot.open = true;
            slot.access = access;
            slot.dir = dir;
            return slot::MakeHandle(i, slot.gen);
        }
    }
    return kNoKey;
}

// The directory of an open key, where value `name` lies, and the key's
// access rights.
int ValueKey(RegKey key, const char *name, std::string *dir, uint32_t *access)
{
    if (name == nullptr || !tree::IsSafeName(name)) {
        return kErrorInvalidParameter;
    }
    uint32_t index = 0;
    uint32_t gen = 0;
    if (!slot::SplitHandle(key, kKeySlots, &index, &gen)) {
        return kErrorInvalidHandle;
    }
    KeyTable &t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    const KeySlot &slot = t.slots[index];
    if (!slot.open || slot.gen != gen) {
        return kErrorInvalidHandle;
    }
    *dir = slot.dir;
    *access = slot.access;
    return kErrorSuccess;
}

} // namespace

int RegOpenLocalMachineKey(const char *subKey, uint32_t access, RegKey *key)
{
    if (key == nullptr) {
        return kErrorInvalidParameter;
    }
    *key = kNoKey;
    std::string dir;
    if (!tree::KeyDir(tree::Root(), subKey, &dir)) {
        return kErrorInvalidParameter;
    }
    const bool read = (access & kReadRights) != 0;
    const bool write = (access & kWriteRights) != 0;
    if (const int err = tree::CheckKeyDir(dir, read, write); err != 0) {
        return ErrorFromErrno(err);
    }
    *key = AllocateKey(dir, access);
    return *key == kNoKey ? kErrorNotEnoughMemory : kErrorSuccess;
}

int RegQueryValue(RegKey key, const char *name, uint8_t *buf, uint32_t *size)
{
    std::string dir;
    uint32_t access = 0;
    if (const int err = ValueKey(key, name, &dir, &access); err != kErrorSuccess) {
        return err;
    }
    if (size == nullptr || (buf == nullptr && *size > 0) || (access & 0x0001) == 0) {
        return size == nullptr || buf == nullptr ? kErrorInvalidParameter : kErrorAccessDenied;
    }
    tree::ValueKind kind = tree::ValueKind::Missing;
    int fd = -1;
    uint64_t fileSize = 0;
    if (const int err = tree::OpenValue(dir + "/" + name, &kind, &fd, &fileSize); err != 0) {
        return ErrorFromErrno(err);
    }
    // A directory of that name is a sub key, and counts as no value; anything
    // else that is not a regular file is there but cannot be read.
    if (kind == tree::ValueKind::Missing || kind == tree::ValueKind::SubKey) {
        return kErrorFileNotFound;
    }
    if (kind == tree::ValueKind::NotAValue) {
        return kErrorCantRead;
    }
    uint32_t got = 0;
    bool more = false;
    const int err = tree::ReadValue(fd, buf, *size, &got, &more);
    close(fd);
    if (err != 0) {
        return ErrorFromErrno(err);
    }
    if (more) {
        // Like Windows: the call fails and reports the size that is needed.
        *size = fileSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fileSize);
        return kErrorMoreData;
    }
    *size = got;
    return kErrorSuccess;
}

int RegSetValue(RegKey key, const char *name, uint32_t type, const uint8_t *data, uint32_t size)
{
    (void)type; // the tree keeps only the data bytes
    std::string dir;
    uint32_t access = 0;
    if (const int err = ValueKey(key, name, &dir, &access); err != kErrorSuccess) {
        return err;
    }
    if ((access & 0x0002) == 0) {
        return kErrorAccessDenied;
    }
    if (data == nullptr && size > 0) {
        return kErrorInvalidParameter;
    }
    return ErrorFromErrno(tree::WriteValue(dir, name, data, size));
}

void RegCloseKey(RegKey key)
{
    uint32_t index = 0;
    uint32_t gen = 0;
    if (!slot::SplitHandle(key, kKeySlots, &index, &gen)) {
        return;
    }
    KeyTable &t = Keys();
    std::lock_guard<std::mutex> lock(t.mutex);
    KeySlot &slot = t.slots[index];
    if (slot.open && slot.gen == gen) {
        slot.open = false;
        slot.gen = slot::NextGeneration(slot.gen);
        slot.dir.clear();
    }
}

} // namespace plat
