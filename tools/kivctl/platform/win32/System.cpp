// SPDX-License-Identifier: Apache-2.0
#include "platform/System.h"

#include <cstdlib>
#include <filesystem>
#include <random>

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

namespace kivctl::os
{

long long ProbeReceiveBuffer(int wanted)
{
    WSADATA wsa;
    if (WSAStartup(0x0202, &wsa) != 0) {
        return -1;
    }
    long long result = -1;
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&wanted),
                   sizeof wanted);
        int got = 0;
        int len = sizeof got;
        // The result is the size read back, not the one asked for, so a refused or adjusted
        // request still reports what is in force.
        if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&got), &len) == 0) {
            result = got;
        }
        closesocket(s);
    }
    WSACleanup();
    return result;
}

std::string ReceiveBufferRemedy(int)
{
    return ""; // Windows gives what is asked
}

int IsLocalAddress(const std::string &ip, std::string *mine)
{
    mine->clear();
    WSADATA wsa;
    if (WSAStartup(0x0202, &wsa) != 0) {
        return -1;
    }
    int result = -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = inet_addr(ip.c_str());
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s != INVALID_SOCKET) {
        if (bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
            result = 1;
        } else if (WSAGetLastError() == WSAEADDRNOTAVAIL) {
            result = 0;
        }
        closesocket(s);
    }
    WSACleanup();
    if (result == 0) {
        *mine = "see ipconfig";
    }
    return result;
}

uint32_t InetAddr(const std::string &text)
{
    WSADATA wsa;
    const bool started = WSAStartup(0x0202, &wsa) == 0;
    const uint32_t addr = inet_addr(text.c_str());
    if (started) {
        WSACleanup();
    }
    return addr;
}

bool MakeTempDir(const std::string &prefix, std::string *path, std::string *error)
{
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        *error = ec.message();
        return false;
    }
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / (prefix + "." + std::to_string(rd()));
        // An existing directory gives false here, so it is not taken over and the next turn tries
        // another random name, up to 100 times.
        if (std::filesystem::create_directory(dir, ec)) {
            *path = dir.string();
            return true;
        }
    }
    *error = "cannot create a temporary directory";
    return false;
}

void SetEnv(const char *name, const std::string &value)
{
    _putenv_s(name, value.c_str());
}

void UnsetEnv(const char *name)
{
    // On Windows an empty value removes the variable, so SetEnv with an empty string has the same
    // effect.
    _putenv_s(name, "");
}

} // namespace kivctl::os
