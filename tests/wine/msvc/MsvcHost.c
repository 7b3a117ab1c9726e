// SPDX-License-Identifier: Apache-2.0
/*
 * A host built the way Visual C++ builds one: compiled for the Microsoft ABI
 * (i686-pc-windows-msvc, _MSC_VER set) and linked by a Microsoft-style linker
 * against KivAPI.lib, with no C runtime at all. It proves that the import
 * library, the header's Microsoft branch and the cdecl exports fit such a
 * host: the 64-bit parameters of AccessData, the fields of KivInfo,
 * KivDataBlock and MapSumEl at their offsets.
 *
 * It expects kivsim pattern units on loopback, reads 300 units above 4 Gi
 * units from the first one and checks every byte; exit code 0 on success.
 * (64-bit division would need the runtime's helpers: only shifts are used.)
 */
#include "KivAPI.h"

/* The few kernel32 functions it needs, declared as windows.h would. */
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);

/* Without a C runtime the compiler's own calls need a home. */
void *memset(void *d, int c, size_t n)
{
    unsigned char *p = (unsigned char *)d;
    while (n-- > 0) {
        *p++ = (unsigned char)c;
    }
    return d;
}

void *memcpy(void *d, const void *s, size_t n)
{
    unsigned char *p = (unsigned char *)d;
    const unsigned char *q = (const unsigned char *)s;
    while (n-- > 0) {
        *p++ = *q++;
    }
    return d;
}

static void Say(const char *text)
{
    unsigned long n = 0, len = 0;
    while (text[len] != '\0') {
        ++len;
    }
    WriteFile(GetStdHandle((unsigned long)-11), text, len, &n, 0);
}

static int g_failures;

static void Check(int ok, const char *what)
{
    Say(ok ? "msvc host: ok: " : "msvc host: FAILED: ");
    Say(what);
    Say("\r\n");
    g_failures += !ok;
}

/* kivsim's pattern: splitmix64's finaliser of lba * 64 + word, little-endian. */
static uint8_t PatternByte(int64_t lba, int offset)
{
    uint64_t x = (uint64_t)lba * 64 + (uint64_t)(offset >> 3);
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return (uint8_t)(x >> (8 * (offset & 7)));
}

static int WaitForUnit(void)
{
    const unsigned long start = GetTickCount();
    while (GetNumberOfKIVs() < 1 && GetTickCount() - start < 5000) {
        Sleep(20);
    }
    return GetNumberOfKIVs() >= 1;
}

static void CheckRecord(void)
{
    KivInfo info;
    const unsigned char *raw = (const unsigned char *)&info;
    memset(&info, 0xAB, sizeof info);
    Check(GetKivInfo(0, &info) == 1, "GetKivInfo(0)");
    Check(info.szKivStr1[0] == 'K' && info.szKivStr1[5] == 'M' && info.szKivStr1[6] == '\0',
          "KivInfo.szKivStr1 is KIVSIM");
    Check(info.wKivVersion == 0x100 && raw[635] == 0x00 && raw[636] == 0x01,
          "KivInfo.wKivVersion at 635");
    Check(info.dwZek ==
              (uint32_t)(raw[637] | raw[638] << 8 | raw[639] << 16 | (uint32_t)raw[640] << 24),
          "KivInfo.dwZek at 637");
    memset(&info, 0xAB, sizeof info);
    Check(GetKivInfo(1000, &info) == 0 && raw[0] == 0xAB, "GetKivInfo out of range writes nothing");
}

/* Reads the run and checks each block's fields and bytes as they come. */
static void CheckRead(int64_t lba, int64_t count)
{
    int64_t next = lba;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    int bytesOk = 1, fieldsOk = 1;
    const unsigned long start = GetTickCount();
    Check(AccessData(1, 0x1234, lba, count, 0, 0, 512, 0) == 0, "AccessData sent the read");
    while (next < lba + count && GetTickCount() - start < 30000) {
        const KivDataBlock *b;
        status = WaitForStatusChange(50);
        while ((b = GetFirstBlock()) != 0) {
            const unsigned char *raw = (const unsigned char *)b;
            int64_t i;
            fieldsOk &= b->qStartLba == next && b->dwUnitSize == 512 && b->qUnitCount > 0 &&
                        b->qUnitCount <= 128 && raw[16] == 0x00 && raw[17] == 0x02 &&
                        (const void *)b->abData == (const void *)(raw + 148);
            for (i = 0; i < b->qUnitCount * 512; ++i) {
                bytesOk &= b->abData[i] == PatternByte(next + (i >> 9), (int)(i & 511));
            }
            next = b->qStartLba + b->qUnitCount;
            RemoveFirstBlock();
        }
    }
    while (status == KIV_STATUS_IN_PROGRESS && GetTickCount() - start < 30000) {
        status = WaitForStatusChange(50);
    }
    Check(next == lba + count, "every unit of the run arrived");
    Check(fieldsOk, "KivDataBlock fields at their offsets, blocks in order");
    Check(bytesOk, "the bytes are kivsim's pattern at the 64-bit LBA");
    Check(status == 0, "the read ended with result 0");
}

static void CheckSummaryMap(void)
{
    const unsigned long start = GetTickCount();
    const MapSumEl *m;
    const unsigned char *raw;
    Check(AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 0, 0) == 0,
          "AccessData sent the summary map request");
    while (WaitForStatusChange(50) == KIV_STATUS_IN_PROGRESS && GetTickCount() - start < 10000) {
    }
    m = GetMapSumElArray();
    raw = (const unsigned char *)m;
    Check(m != 0 && m[0].qValue == 100 && m[0].bType == 1 && m[1].qValue == 50 && m[1].bType == 2 &&
              m[2].qValue == 0,
          "MapSumEl entries");
    Check(m != 0 && raw[8] == 1 && raw[9] == 50 && raw[17] == 2, "MapSumEl packed at 9 bytes");
}

void __cdecl HostMain(void)
{
    Check(Open() == 1, "Open");
    Check(WaitForUnit(), "a unit announced itself");
    if (g_failures == 0) {
        CheckRecord();
        Check(ConnectToKIV(0) == 1, "ConnectToKIV(0)");
        CheckRead(((int64_t)1 << 32) + 16, 300);
        CheckSummaryMap();
    }
    Close();
    Say(g_failures == 0 ? "msvc host: all checks passed\r\n" : "msvc host: some checks FAILED\r\n");
    ExitProcess(g_failures == 0 ? 0 : 1);
}
