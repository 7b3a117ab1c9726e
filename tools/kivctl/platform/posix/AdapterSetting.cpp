// The registry as the library sees it on POSIX: a directory tree whose root
// is $KIVAPI_REGISTRY_ROOT (default /etc/KivAPI/registry); a value is a file
// holding its data bytes exactly, a string value with its terminating NUL.
#include "platform/AdapterSetting.h"

#include "platform/File.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivctl::os
{
namespace
{

const char *const kValueName = kivsettings::kAdapterValue;

std::string Root()
{
    const char *root = std::getenv(kivsettings::kRegistryRootVariable);
    return root != nullptr && root[0] != '\0' ? root : kivsettings::kRegistryRootDefault;
}

std::string KeyDir()
{
    return Root() + "/" + kivsettings::kLocalMachineDir + "/" + kivsettings::kKeyTreePath;
}
std::string ValuePath()
{
    return KeyDir() + "/" + kValueName;
}

bool MakeDirs(const std::string &dir, std::string *error)
{
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') {
            continue;
        }
        const std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

std::string AdapterSettingLocation()
{
    return ValuePath();
}

bool RegistryRootExists(std::string *root, bool *fromEnvironment)
{
    const char *env = std::getenv(kivsettings::kRegistryRootVariable);
    *fromEnvironment = env != nullptr && env[0] != '\0';
    *root = Root();
    struct stat st {
    };
    return stat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// As the library's tree does: the key is a directory it may read (links to
// one are followed); the value is a regular file, and anything else in its
// place is refused unopened, so that nothing blocks on a FIFO or opens a
// device; a directory of that name is a sub key, not the value.
bool ReadAdapterValue(AdapterValue *value, std::string *error)
{
    *value = AdapterValue{};
    struct stat st {
    };
    if (stat(KeyDir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return true; // no key: nothing to read
    }
    if (faccessat(AT_FDCWD, KeyDir().c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
        *error = KeyDir() + ": " + std::strerror(errno);
        return false;
    }
    if (lstat(ValuePath().c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *error = ValuePath() + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        return true;
    }
    value->kind = AdapterValue::Kind::NotAValue;
    value->size = static_cast<uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        return true;
    }
    // Checked again on the file opened: the entry may have been replaced.
    const int fd = open(ValuePath().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            return true;
        }
        *error = ValuePath() + ": " + std::strerror(errno);
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return true;
    }
    char buf[kAdapterValueSize + 1];
    ssize_t n = 0;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    const int savedErrno = errno;
    close(fd);
    if (n < 0) {
        *error = ValuePath() + ": " + std::strerror(savedErrno);
        return false;
    }
    value->size = static_cast<uint64_t>(st.st_size);
    if (static_cast<size_t>(n) > kAdapterValueSize) {
        value->kind = AdapterValue::Kind::TooLong;
        return true;
    }
    value->kind = AdapterValue::Kind::Bytes;
    value->bytes.assign(buf, static_cast<size_t>(n));
    return true;
}

bool WriteAdapterSetting(const std::string &text, std::string *error)
{
    if (!MakeDirs(KeyDir(), error)) {
        return false;
    }
    // Replaced in one step, as the library's own writes are: a reader never
    // sees half a value. The temporary file is a new one of a name of its
    // own, never a link planted at a fixed name.
    std::string tmp;
    File f;
    std::string why;
    if (!f.CreateTempBeside(ValuePath() + ".kivctl", &tmp, &why)) {
        *error = ValuePath() + ": " + why;
        return false;
    }
    const std::string data = text + std::string(1, '\0');
    const bool ok = f.WriteAt(0, data.data(), data.size(), &why) && f.Sync(&why);
    f.Close();
    if (!ok || !RenameOver(tmp, ValuePath(), &why)) {
        *error = ValuePath() + ": " + why;
        RemoveFile(tmp);
        return false;
    }
    return true;
}

} // namespace kivctl::os
