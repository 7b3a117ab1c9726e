#include "suite/WineTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <winsock2.h>

namespace winetest
{

// ---------------------------------------------------------------- trace

TraceCapture::TraceCapture()
{
    std::fflush(stdout);
    if (_pipe(m_fds, 1 << 20, _O_BINARY) != 0) {
        return;
    }
    m_saved = _dup(1);
    _dup2(m_fds[1], 1);
    _close(m_fds[1]);
    m_reader = std::thread([this] {
        char buf[4096];
        int n;
        while ((n = _read(m_fds[0], buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text.append(buf, static_cast<size_t>(n));
        }
    });
}

TraceCapture::~TraceCapture()
{
    Stop();
}

void TraceCapture::Stop()
{
    if (m_saved < 0) {
        return;
    }
    std::fflush(stdout);
    _dup2(m_saved, 1); // closes the pipe's last write end: the reader ends
    _close(m_saved);
    m_saved = -1;
    m_reader.join();
    _close(m_fds[0]);
}

// A marker written after the library's output comes out of the pipe after
// it: once the reader has it, it has everything before it.
void TraceCapture::Sync()
{
    if (m_saved < 0) {
        return;
    }
    char marker[32];
    std::snprintf(marker, sizeof marker, "\x01sync %d\x01", ++m_syncs);
    std::fwrite(marker, 1, std::strlen(marker), stdout);
    std::fflush(stdout);
    const int64_t end = NowMs() + 5000;
    while (NowMs() < end) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const size_t p = m_text.find(marker);
            if (p != std::string::npos) {
                m_text.erase(p, std::strlen(marker));
                return;
            }
        }
        SleepMs(1);
    }
}

std::string TraceCapture::Text()
{
    Sync();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
}

int TraceCapture::Count(const std::string &piece)
{
    Sync();
    return CountNow(piece);
}

int TraceCapture::CountNow(const std::string &piece) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (size_t p = m_text.find(piece); p != std::string::npos;
         p = m_text.find(piece, p + piece.size())) {
        ++n;
    }
    return n;
}

bool TraceCapture::WaitFor(const std::string &piece, int timeoutMs, int n) const
{
    const int64_t end = NowMs() + timeoutMs;
    while (CountNow(piece) < n) {
        if (NowMs() > end) {
            return false;
        }
        SleepMs(5);
    }
    return true;
}

int TraceCapture::LastPort()
{
    static const std::string kLine = "CKivDataStrm Listening on UDP Port ";
    const std::string t = Text();
    const size_t p = t.rfind(kLine);
    if (p == std::string::npos) {
        return 0;
    }
    return static_cast<int>(std::strtol(t.substr(p + kLine.size(), 4).c_str(), nullptr, 16));
}

// ---------------------------------------------------------------- network

bool UnderWine()
{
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
    m_socket = s;
}

BoundSocket::~BoundSocket()
{
    if (m_socket != INVALID_SOCKET) {
        closesocket(m_socket);
    }
    WSACleanup();
}

// ---------------------------------------------------------------- registry

namespace
{

const char kKey[] = "SOFTWARE\\Orvantis\\ZEK";
const char kValue[] = "KivNetworkAdapterIpAddress";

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
    AdapterValue v;
    HKEY hk = OpenZekKey();
    if (hk == nullptr) {
        return v;
    }
    BYTE buf[256];
    DWORD size = sizeof buf;
    if (RegQueryValueExA(hk, kValue, nullptr, &v.type, buf, &size) == ERROR_SUCCESS) {
        v.exists = true;
        v.data.assign(reinterpret_cast<const char *>(buf), size);
    }
    RegCloseKey(hk);
    return v;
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
    RegDeleteValueA(hk, kValue);
    RegCloseKey(hk);
}

// ---------------------------------------------------------------- blocks

void DrainBlocks(Drained *d, uint32_t unitSize)
{
    while (const KivDataBlock *b = GetFirstBlock()) {
        if (d->firstLba < 0) {
            d->firstLba = b->qStartLba;
        }
        if (d->nextLba >= 0 && b->qStartLba != d->nextLba) {
            d->contiguous = false;
        }
        if (b->dwUnitSize != unitSize) {
            d->unitSizeOk = false;
        }
        d->bytes.insert(d->bytes.end(), b->abData, b->abData + b->qUnitCount * b->dwUnitSize);
        d->nextLba = b->qStartLba + b->qUnitCount;
        d->blocks++;
        RemoveFirstBlock();
    }
}

// ---------------------------------------------------------------- fixture

void WineTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(RequireLoopbackOnly());
    const AdapterValue v = ReadAdapterValue();
    ASSERT_TRUE(v.exists && v.data == std::string("127.0.0.1", 10))
        << "the adapter address in Wine's registry must be 127.0.0.1 (run-wine-tests.sh sets it)";
    m_trace = std::make_unique<TraceCapture>();
    RemoveAllBlocks();
}

void WineTest::TearDown()
{
    if (GetStatus() == KIV_STATUS_IN_PROGRESS) {
        CancelCurrentOperation();
    }
    Close();
    RemoveAllBlocks();
    const std::string text = m_trace ? m_trace->Text() : "";
    m_trace.reset();
    if (HasFailure()) {
        std::fprintf(stderr, "---- library trace ----\n%s\n----\n", text.c_str());
    }
    WriteAdapterValue("127.0.0.1");
}

int WineTest::IndexOf(uint32_t zek)
{
    const int64_t end = NowMs() + 5000;
    do {
        const int32_t n = GetNumberOfKIVs();
        for (int32_t i = 0; i < n; ++i) {
            KivInfo info{};
            if (GetKivInfo(static_cast<uint32_t>(i), &info) == 1 && info.dwZek == zek) {
                return i;
            }
        }
        SleepMs(10);
    } while (NowMs() < end);
    return -1;
}

void WineTest::OpenAndSelect(uint32_t zek)
{
    ASSERT_EQ(Open(), 1);
    const int index = IndexOf(zek);
    ASSERT_GE(index, 0) << "no unit with ZEK " << std::hex << zek;
    ASSERT_EQ(ConnectToKIV(static_cast<uint32_t>(index)), 1);
}

int32_t WineTest::RunToEnd(Drained *d, int timeoutMs, uint32_t unitSize)
{
    const int64_t end = NowMs() + timeoutMs;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    while (status == KIV_STATUS_IN_PROGRESS && NowMs() < end) {
        status = WaitForStatusChange(20);
        if (d != nullptr) {
            DrainBlocks(d, unitSize);
        }
    }
    if (d != nullptr) {
        DrainBlocks(d, unitSize);
    }
    return status;
}

} // namespace winetest
