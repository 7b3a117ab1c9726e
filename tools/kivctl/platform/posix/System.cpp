#include "platform/System.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivctl::plat
{

long long ProbeReceiveBuffer(int wanted)
{
    const int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        return -1;
    }
    // The same two tries as the library: the forced size works with
    // CAP_NET_ADMIN, the plain one is capped by net.core.rmem_max.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0) {
        (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    }
    int got = 0;
    socklen_t len = sizeof got;
    const int rc = getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len);
    close(s);
    // Linux reports twice the size it was given (the doubling covers its
    // bookkeeping); halve it to compare with what was asked.
    return rc == 0 ? got / 2 : -1;
}

uint32_t InetAddr(const std::string &text)
{
    return inet_addr(text.c_str());
}

bool MakeTempDir(const std::string &prefix, std::string *path, std::string *error)
{
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / (prefix + ".XXXXXX")).string();
    if (ec || mkdtemp(tmpl.data()) == nullptr) {
        *error = ec ? ec.message() : std::strerror(errno);
        return false;
    }
    *path = tmpl;
    return true;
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

void SetEnv(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 1);
}

void UnsetEnv(const char *name)
{
    unsetenv(name);
}

} // namespace kivctl::plat
