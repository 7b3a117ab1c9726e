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

namespace kivctl::plat
{
namespace
{

const char *const kKeyPath = "HKEY_LOCAL_MACHINE/SOFTWARE/Orvantis/ZEK";
const char *const kValueName = "KivNetworkAdapterIpAddress";
constexpr size_t kMaxValue = 4096; // far more than any address text

std::string Root()
{
    const char *root = std::getenv("KIVAPI_REGISTRY_ROOT");
    return root != nullptr && root[0] != '\0' ? root : "/etc/KivAPI/registry";
}

std::string KeyDir()
{
    return Root() + "/" + kKeyPath;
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

bool ReadAdapterSetting(std::string *text, bool *present, std::string *error)
{
    text->clear();
    *present = false;
    const int fd = open(ValuePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;
        }
        *error = ValuePath() + ": " + std::strerror(errno);
        return false;
    }
    char buf[kMaxValue];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) {
        *error = ValuePath() + ": " + std::strerror(errno);
        return false;
    }
    *present = true;
    text->assign(buf, static_cast<size_t>(n));
    const size_t nul = text->find('\0');
    if (nul != std::string::npos) {
        text->resize(nul);
    }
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

} // namespace kivctl::plat
