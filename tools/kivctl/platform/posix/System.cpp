// SPDX-License-Identifier: Apache-2.0
#include "platform/System.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivctl::os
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

namespace
{

// Inside a user namespace (unshare -r, a rootless container) uid 0 is not
// the machine's root: the map of uids is not the whole range onto itself.
bool InUserNamespace()
{
    std::ifstream in("/proc/self/uid_map");
    unsigned long long inside = 0, outside = 0, count = 0;
    if (!(in >> inside >> outside >> count)) {
        return false;
    }
    return !(inside == 0 && outside == 0 && count == 4294967295ull);
}

} // namespace

std::string ReceiveBufferRemedy(int wanted)
{
    const std::string sysctl = "sysctl -w net.core.rmem_max=" + std::to_string(wanted);
    if (InUserNamespace()) {
        // The limit belongs to the machine's first network namespace; no
        // root of a user namespace can raise it.
        return "the machine's root must raise it outside this user namespace (" + sysctl +
               "); no one inside it can, root of it included";
    }
    return "run as root: " + sysctl;
}

int IsLocalAddress(const std::string &ip, std::string *mine)
{
    mine->clear();
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
                *mine += (mine->empty() ? "" : ", ") + std::string(text);
            }
        }
        freeifaddrs(list);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        return 0;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        return -1;
    }
    const int rc = bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    close(s);
    if (rc == 0) {
        return 1;
    }
    return err == EADDRNOTAVAIL ? 0 : -1;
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

void SetEnv(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 1);
}

void UnsetEnv(const char *name)
{
    unsetenv(name);
}

} // namespace kivctl::os
