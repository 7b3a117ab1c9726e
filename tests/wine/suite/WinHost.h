// SPDX-License-Identifier: Apache-2.0
// What the tests need of Windows itself: Winsock sockets, the registry view
// of 32-bit programs, the network adapters, and whether Wine is underneath.
#pragma once

// The build sets WIN32_LEAN_AND_MEAN, so windows.h does not bring the old
// winsock.h and the order of these two does not matter.
#include <cstdint>
#include <string>
#include <windows.h>
#include <winsock2.h>

namespace winetest
{

// True when the program runs under Wine rather than on Windows.
bool UnderWine();

// Sends an empty UDP datagram to address:port; the library traces every
// empty datagram it receives, whoever sent it.
void SendEmptyDatagram(const char *address, int port);

// Fails the current test fatally unless every network adapter this process
// sees is a loopback adapter: the tests must never run where a broadcast
// could leave the machine.
void RequireLoopbackOnly();

// The adapter address value, in the registry view that the 32-bit DLL sees.
struct AdapterValue {
    bool exists = false;
    DWORD type = 0;
    std::string data; // the raw bytes, terminator included
};
AdapterValue ReadAdapterValue();
void WriteAdapterValue(const std::string &text); // REG_SZ, NUL included
void DeleteAdapterValue();
// Any value of the same key: written with its type and raw bytes, deleted,
// or read (its raw bytes; exists false when missing).
void WriteZekValue(const char *name, DWORD type, const std::string &bytes);
void DeleteZekValue(const char *name);
AdapterValue ReadZekValue(const char *name);

// A UDP socket bound to address:port, or an invalid one; Bind's Winsock error
// is kept.
class BoundSocket
{
  public:
    BoundSocket(const char *address, int port);
    ~BoundSocket();
    BoundSocket(const BoundSocket &) = delete;
    BoundSocket &operator=(const BoundSocket &) = delete;
    bool Ok() const { return m_error == 0; }
    int Error() const { return m_error; }

  private:
    uintptr_t m_socket;
    int m_error = 0;
};

} // namespace winetest
