// SPDX-License-Identifier: Apache-2.0
#include "suite/WinHost.h"

#include "KivSettings.h"

#include <gtest/gtest.h>
#include <iphlpapi.h>
#include <vector>

namespace winetest
{

bool UnderWine()
{
    // Wine's ntdll exports this extra function and Windows' own does not, which tells the two
    // apart.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void SendEmptyDatagram(const char *address, int port)
{
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = inet_addr(address);
    const char none = 0;
    EXPECT_EQ(sendto(s, &none, 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    closesocket(s);
    WSACleanup();
}

void RequireLoopbackOnly()
{
    ULONG size = 16384;
    std::vector<uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small the call writes the size it needs into `size`, and the next
    // pass resizes to that. The adapter list can grow between two calls, hence up to four tries.
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()), &size);
    }
    ASSERT_EQ(rc, static_cast<ULONG>(ERROR_SUCCESS)) << "GetAdaptersAddresses failed";
    for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()); a != nullptr;
         a = a->Next) {
        ASSERT_EQ(a->IfType, static_cast<DWORD>(IF_TYPE_SOFTWARE_LOOPBACK))
            << "adapter " << a->AdapterName << " is not loopback: run the Wine tests only through "
            << "run-wine-tests.sh, in a private network namespace";
    }
}

BoundSocket::BoundSocket(const char *address, int port) : m_socket(INVALID_SOCKET)
{
    WSADATA wsa;
    WSAStartup(0x0202, &wsa);
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    sa.sin_addr.s_addr = inet_addr(address);
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        m_error = WSAGetLastError();
    }
    // Kept even when bind failed, so that the destructor still closes it.
    m_socket = s;
}

BoundSocket::~BoundSocket()
{
    if (m_socket != INVALID_SOCKET) {
        closesocket(m_socket);
    }
    WSACleanup();
}

namespace
{

const char *const kKey = kivsettings::kKey;
const char *const kValue = kivsettings::kAdapterValue;

// Creates the key when it is missing, so even a read can leave an empty key behind. The caller
// closes the handle; null means failure.
HKEY OpenZekKey()
{
    HKEY hk = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &hk,
                        nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return hk;
}

} // namespace

AdapterValue ReadAdapterValue()
{
    return ReadZekValue(kValue);
}

AdapterValue ReadZekValue(const char *name)
{
    AdapterValue v;
    HKEY hk = OpenZekKey();
    if (hk == nullptr) {
        return v;
    }
    BYTE buf[256];
    DWORD size = sizeof buf;
    if (RegQueryValueExA(hk, name, nullptr, &v.type, buf, &size) == ERROR_SUCCESS) {
        v.exists = true;
        v.data.assign(reinterpret_cast<const char *>(buf), size);
    }
    RegCloseKey(hk);
    return v;
}

void WriteZekValue(const char *name, DWORD type, const std::string &bytes)
{
    HKEY hk = OpenZekKey();
    ASSERT_NE(hk, nullptr);
    EXPECT_EQ(RegSetValueExA(hk, name, 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(hk);
}

void DeleteZekValue(const char *name)
{
    HKEY hk = OpenZekKey();
    ASSERT_NE(hk, nullptr);
    RegDeleteValueA(hk, name);
    RegCloseKey(hk);
}

void WriteAdapterValue(const std::string &text)
{
    HKEY hk = OpenZekKey();
    ASSERT_NE(hk, nullptr);
    EXPECT_EQ(RegSetValueExA(hk, kValue, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(hk);
}

void DeleteAdapterValue()
{
    HKEY hk = OpenZekKey();
    ASSERT_NE(hk, nullptr);
    // The result is ignored, so deleting a value that is already absent passes.
    RegDeleteValueA(hk, kValue);
    RegCloseKey(hk);
}

} // namespace winetest
