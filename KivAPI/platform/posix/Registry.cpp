// The registry on POSIX: a directory tree. A key is a directory under
// <root>/HKEY_LOCAL_MACHINE, a value a regular file holding its data bytes.
// Results are the Windows error numbers, so callers see the same codes.
#include "platform/Registry.h"

#include "KivSettings.h"
#include "platform/SlotHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace plat
{

namespace
{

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

std::string Root()
{
    const char *root = std::getenv(kivsettings::kRegistryRootVariable);
    return (root != nullptr && root[0] != '\0') ? root : kivsettings::kRegistryRootDefault;
}

// A name may not leave its directory: no '/', no "." or "..", not empty.
bool IsSafeName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Turns "A\B\C" into "/A/B/C"; false when a component is unsafe.
bool SubKeyToPath(const char *subKey, std::string *path)
{
    path->clear();
    if (subKey == nullptr || subKey[0] == '\0') {
        return true;
    }
    std::string rest(subKey);
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find('\\', start);
        const std::string part = rest.substr(start, end == std::string::npos ? end : end - start);
        if (!IsSafeName(part)) {
            return false;
        }
        *path += "/" + part;
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

int ErrorFromErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrorAccessDenied;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    default:
        return kErrorWriteFault;
    }
}

int CheckKeyDir(const std::string &dir, uint32_t access)
{
    struct stat st {
    };
    if (stat(dir.c_str(), &st) != 0) {
        return ErrorFromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return kErrorFileNotFound;
    }
    int mode = X_OK;
    mode |= (access & kReadRights) != 0 ? R_OK : 0;
    mode |= (access & kWriteRights) != 0 ? W_OK : 0;
    if (faccessat(AT_FDCWD, dir.c_str(), mode, AT_EACCESS) != 0) {
        return kErrorAccessDenied;
    }
    return kErrorSuccess;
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

// The file of value `name` under an open key, and the key's access rights.
int ValuePath(RegKey key, const char *name, std::string *path, uint32_t *access)
{
    if (name == nullptr || !IsSafeName(name)) {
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
    *path = slot.dir + "/" + name;
    *access = slot.access;
    return kErrorSuccess;
}

// Reads up to `cap` bytes; *more tells whether the file holds further bytes.
int ReadAll(int fd, uint8_t *buf, uint32_t cap, uint32_t *got, bool *more)
{
    *got = 0;
    while (*got < cap) {
        const ssize_t n = read(fd, buf + *got, cap - *got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ErrorFromErrno(errno);
        }
        if (n == 0) {
            *more = false;
            return kErrorSuccess;
        }
        *got += static_cast<uint32_t>(n);
    }
    uint8_t extra = 0;
    ssize_t n = 0;
    do {
        n = read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    *more = n > 0;
    return kErrorSuccess;
}

// A value is a regular file. Anything else in its place (a FIFO, a device, a
// socket, a symbolic link) is refused without being opened, so that reading
// the setting never blocks and never touches a device; a directory of that
// name is a sub key, not the value. Returns the open file, or minus the error.
int OpenValueFile(const std::string &path, struct stat *st)
{
    if (lstat(path.c_str(), st) != 0) {
        return -ErrorFromErrno(errno);
    }
    if (S_ISDIR(st->st_mode)) {
        return -kErrorFileNotFound;
    }
    if (!S_ISREG(st->st_mode)) {
        return -kErrorCantRead;
    }
    // Checked again on the file opened: the entry may have been replaced.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ELOOP ? -kErrorCantRead : -ErrorFromErrno(errno);
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return S_ISDIR(st->st_mode) ? -kErrorFileNotFound : -kErrorCantRead;
    }
    return fd;
}

int WriteAll(int fd, const uint8_t *data, uint32_t size)
{
    uint32_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ErrorFromErrno(errno);
        }
        done += static_cast<uint32_t>(n);
    }
    return kErrorSuccess;
}

} // namespace

int RegOpenLocalMachineKey(const char *subKey, uint32_t access, RegKey *key)
{
    if (key == nullptr) {
        return kErrorInvalidParameter;
    }
    *key = kNoKey;
    std::string rel;
    if (!SubKeyToPath(subKey, &rel)) {
        return kErrorInvalidParameter;
    }
    const std::string dir = Root() + "/" + kivsettings::kLocalMachineDir + rel;
    if (const int err = CheckKeyDir(dir, access); err != kErrorSuccess) {
        return err;
    }
    *key = AllocateKey(dir, access);
    return *key == kNoKey ? kErrorNotEnoughMemory : kErrorSuccess;
}

int RegQueryValue(RegKey key, const char *name, uint8_t *buf, uint32_t *size)
{
    std::string path;
    uint32_t access = 0;
    if (const int err = ValuePath(key, name, &path, &access); err != kErrorSuccess) {
        return err;
    }
    if (size == nullptr || (buf == nullptr && *size > 0) || (access & 0x0001) == 0) {
        return size == nullptr || buf == nullptr ? kErrorInvalidParameter : kErrorAccessDenied;
    }
    struct stat st {
    };
    const int fd = OpenValueFile(path, &st);
    if (fd < 0) {
        return -fd;
    }
    uint32_t got = 0;
    bool more = false;
    const int err = ReadAll(fd, buf, *size, &got, &more);
    close(fd);
    if (err != kErrorSuccess) {
        return err;
    }
    if (more) {
        // Like Windows: the call fails and reports the size that is needed.
        *size = st.st_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
        return kErrorMoreData;
    }
    *size = got;
    return kErrorSuccess;
}

int RegSetValue(RegKey key, const char *name, uint32_t type, const uint8_t *data, uint32_t size)
{
    (void)type; // the tree keeps only the data bytes
    std::string path;
    uint32_t access = 0;
    if (const int err = ValuePath(key, name, &path, &access); err != kErrorSuccess) {
        return err;
    }
    if ((access & 0x0002) == 0) {
        return kErrorAccessDenied;
    }
    if (data == nullptr && size > 0) {
        return kErrorInvalidParameter;
    }
    // Written beside the value and renamed over it, so that a reader sees the
    // old bytes or the new ones, never a part.
    std::string tmp = path.substr(0, path.rfind('/')) + "/.kivreg-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return ErrorFromErrno(errno);
    }
    int err = WriteAll(fd, data, size);
    if (err == kErrorSuccess && fchmod(fd, 0644) != 0) {
        err = ErrorFromErrno(errno);
    }
    if (close(fd) != 0 && err == kErrorSuccess) {
        err = ErrorFromErrno(errno);
    }
    if (err == kErrorSuccess && rename(tmp.c_str(), path.c_str()) != 0) {
        err = ErrorFromErrno(errno);
    }
    if (err != kErrorSuccess) {
        unlink(tmp.c_str());
    }
    return err;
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
