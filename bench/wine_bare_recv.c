// SPDX-License-Identifier: Apache-2.0
// What a bare UDP receive loop takes in, without the library: built for
// 32-bit Windows to run under Wine, and from the same source for Linux, so
// that Wine's own cost shows beside the library's (bench/wine-bare-recv.sh).
//
//   wine_bare_recv recv [--method M] [--port P] [--count N] [--rcvbuf B]
//                       [--quiet-ms Q] [--seconds S]
//     binds 127.0.0.1:P, asks for a receive buffer of B bytes (100000000, as
//     the library does) and takes in up to N datagrams of 1060 bytes, each
//     into a cleared 1600-byte buffer with its payload copied once into a
//     64 KiB block, as the library's receive thread does. M is recvfrom (a
//     blocking recvfrom, the library's call), select (select, then
//     recvfrom), nonblock (a non-blocking recvfrom, select only when the
//     socket is empty) or, on Windows, wsarecvfrom (a blocking WSARecvFrom).
//     It ends with N datagrams, Q ms after the last one, or S s without any.
//   wine_bare_recv send --port P [--count N] [--rate R] [--seconds S]   (Linux)
//     sends N data datagrams of 1060 bytes to 127.0.0.1:P with sendmmsg in
//     bursts of 64, as fast as the socket takes them, or paced at R bytes of
//     datagram per second (kivsim's --rate); at most S seconds.
//
// The receiver prints "ready" once bound, then key=value figures; the time
// runs from the first datagram to the last. Never fails on a time.
#ifdef _WIN32
#define __USE_MINGW_ANSI_STDIO 1 // %lld in printf
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    kDatagramLen = 1060, // a data datagram: 36 bytes of header, 2 units of 512
    kHeaderLen = 36,
    kPayloadLen = kDatagramLen - kHeaderLen,
    kRecvBufferLen = 1600, // the library's receive buffer
    kBlockLen = 65536,
    kBurst = 64, // kivsim's burst
};

#ifdef _WIN32
typedef SOCKET sock_t;
typedef int socklen_t;
#define CloseSock closesocket

static double NowS(void)
{
    static LARGE_INTEGER freq;
    LARGE_INTEGER now;
    if (freq.QuadPart == 0) {
        QueryPerformanceFrequency(&freq);
    }
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)freq.QuadPart;
}

static double ProcessCpuS(void)
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const double k = (double)(((uint64_t)kernel.dwHighDateTime << 32) | kernel.dwLowDateTime);
    const double u = (double)(((uint64_t)user.dwHighDateTime << 32) | user.dwLowDateTime);
    return (k + u) * 1e-7;
}

static int WouldBlock(void)
{
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

static void SetRecvTimeout(sock_t s, int ms)
{
    const DWORD v = (DWORD)ms;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&v, sizeof v);
}

static void SetNonBlocking(sock_t s)
{
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
#else
typedef int sock_t;
#define CloseSock close
#define INVALID_SOCKET (-1)

static double NowS(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static double ProcessCpuS(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

static int WouldBlock(void)
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

static void SetRecvTimeout(sock_t s, int ms)
{
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

static void SetNonBlocking(sock_t s)
{
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
}
#endif

static const char *ArgStr(int argc, char **argv, const char *name, const char *fallback)
{
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

static long long ArgInt(int argc, char **argv, const char *name, long long fallback)
{
    const char *v = ArgStr(argc, argv, name, NULL);
    return v != NULL ? strtoll(v, NULL, 10) : fallback;
}

static struct sockaddr_in Loopback(int port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    sa.sin_addr.s_addr = htonl(0x7F000001u); // 127.0.0.1, and nothing else
    return sa;
}

// True when the socket has a datagram within ms.
static int WaitReadable(sock_t s, int ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select((int)s + 1, &set, NULL, NULL, &tv) > 0;
}

enum Method { kRecvFrom, kSelect, kNonBlock, kWsaRecvFrom };

// One datagram into buf: its length, or -1 when none came within the
// socket's quiet time.
static int ReceiveOne(sock_t s, enum Method m, char *buf, int quietMs)
{
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    switch (m) {
    case kSelect:
        if (!WaitReadable(s, quietMs)) {
            return -1;
        }
        break;
    case kNonBlock: {
        const int n = (int)recvfrom(s, buf, kRecvBufferLen, 0, (struct sockaddr *)&from, &flen);
        if (n >= 0 || !WouldBlock() || !WaitReadable(s, quietMs)) {
            return n;
        }
        flen = sizeof from;
        break;
    }
    case kWsaRecvFrom: {
#ifdef _WIN32
        WSABUF wb = {kRecvBufferLen, buf};
        DWORD got = 0, flags = 0;
        INT wlen = sizeof from;
        if (WSARecvFrom(s, &wb, 1, &got, &flags, (struct sockaddr *)&from, &wlen, NULL, NULL) !=
            0) {
            return -1;
        }
        return (int)got;
#else
        return -1;
#endif
    }
    case kRecvFrom:
        break;
    }
    return (int)recvfrom(s, buf, kRecvBufferLen, 0, (struct sockaddr *)&from, &flen);
}

static int Receive(int argc, char **argv)
{
    const char *method = ArgStr(argc, argv, "--method", "recvfrom");
    enum Method m = kRecvFrom;
    if (strcmp(method, "select") == 0) {
        m = kSelect;
    } else if (strcmp(method, "nonblock") == 0) {
        m = kNonBlock;
#ifdef _WIN32
    } else if (strcmp(method, "wsarecvfrom") == 0) {
        m = kWsaRecvFrom;
#endif
    } else if (strcmp(method, "recvfrom") != 0) {
        fprintf(stderr, "wine_bare_recv: unknown method %s\n", method);
        return 2;
    }
    const int port = (int)ArgInt(argc, argv, "--port", 40123);
    const long long count = ArgInt(argc, argv, "--count", 65536);
    const int rcvbuf = (int)ArgInt(argc, argv, "--rcvbuf", 100000000);
    const int quietMs = (int)ArgInt(argc, argv, "--quiet-ms", 500);
    const double seconds = (double)ArgInt(argc, argv, "--seconds", 30);

    const sock_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        fprintf(stderr, "wine_bare_recv: no socket\n");
        return 1;
    }
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&rcvbuf, sizeof rcvbuf);
    int got = 0;
    socklen_t glen = sizeof got;
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, (char *)&got, &glen);
    const struct sockaddr_in me = Loopback(port);
    if (bind(s, (const struct sockaddr *)&me, sizeof me) != 0) {
        fprintf(stderr, "wine_bare_recv: cannot bind 127.0.0.1:%d\n", port);
        return 1;
    }
    if (m == kRecvFrom || m == kWsaRecvFrom) {
        SetRecvTimeout(s, quietMs);
    } else if (m == kNonBlock) {
        SetNonBlocking(s);
    }
    printf("ready port=%d\n", port);
    fflush(stdout);

    static char block[kBlockLen];
    char buf[kRecvBufferLen];
    long long received = 0, gaps = 0, other = 0;
    uint32_t nextSeq = 0;
    size_t off = 0;
    double first = 0, last = 0, cpu0 = 0;
    const double deadline = NowS() + seconds;
    while (received < count) {
        memset(buf, 0, sizeof buf);
        const int n = ReceiveOne(s, m, buf, quietMs);
        if (n < 0) {
            if (received > 0 || NowS() > deadline) {
                break; // quiet: the rest was dropped on the way in
            }
            continue;
        }
        if (n != kDatagramLen) {
            ++other;
            continue;
        }
        if (received == 0) {
            first = NowS();
            cpu0 = ProcessCpuS();
        }
        // The sender numbers its datagrams: a jump is where the buffer overflowed.
        uint32_t seq = 0;
        memcpy(&seq, buf + kHeaderLen, sizeof seq);
        gaps += seq != nextSeq;
        nextSeq = seq + 1;
        memcpy(block + off, buf + kHeaderLen, kPayloadLen);
        off = (off + kPayloadLen) % (kBlockLen - kPayloadLen);
        ++received;
        last = NowS();
    }
    const double cpu = received > 0 ? ProcessCpuS() - cpu0 : 0;
    const double secs = last - first;
    const double dgps = secs > 0 ? (double)(received - 1) / secs : 0;
    printf("method=%s\n", method);
    printf("rcvbuf_asked=%d\nrcvbuf_got=%d\n", rcvbuf, got);
    printf("expected=%lld\nreceived=%lld\ngaps=%lld\nother=%lld\n", count, received, gaps, other);
    printf("s=%.4f\ndgps=%.0f\n", secs, dgps);
    // MB/s of unit data (10^6 bytes), as the library counts a read.
    printf("MBps=%.2f\nwire_MBps=%.2f\n", dgps * 1024 / 1e6, dgps * kDatagramLen / 1e6);
    printf("s_per_64MiB=%.2f\n", dgps > 0 ? 65536.0 / dgps : 0);
    printf("cpu_s=%.3f\n", cpu);
    CloseSock(s);
    return 0;
}

#ifndef _WIN32
// Nothing is sent from a namespace with any interface but lo.
static int OnlyLoopback(void)
{
    struct if_nameindex *list = if_nameindex();
    int ok = list != NULL;
    for (struct if_nameindex *p = list; ok && p->if_index != 0; ++p) {
        ok = strcmp(p->if_name, "lo") == 0;
    }
    if (list != NULL) {
        if_freenameindex(list);
    }
    return ok;
}

static void SleepUntil(double t)
{
    const double d = t - NowS();
    if (d > 0) {
        struct timespec ts = {(time_t)d, (long)((d - (double)(time_t)d) * 1e9)};
        nanosleep(&ts, NULL);
    }
}

static int Send(int argc, char **argv)
{
    if (!OnlyLoopback()) {
        fprintf(stderr, "wine_bare_recv: refusing to send outside a private network namespace "
                        "with loopback only (unshare -rn)\n");
        return 2;
    }
    const int port = (int)ArgInt(argc, argv, "--port", 40123);
    const long long count = ArgInt(argc, argv, "--count", 65536);
    const long long rate = ArgInt(argc, argv, "--rate", 0);
    const double seconds = (double)ArgInt(argc, argv, "--seconds", 30);
    const sock_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        fprintf(stderr, "wine_bare_recv: no socket\n");
        return 1;
    }
    struct sockaddr_in to = Loopback(port);
    static char bufs[kBurst][kDatagramLen];
    struct mmsghdr msgs[kBurst];
    struct iovec iov[kBurst];
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBurst; ++i) {
        for (int j = 0; j < kDatagramLen; ++j) {
            bufs[i][j] = (char)(j * 7);
        }
        iov[i].iov_base = bufs[i];
        iov[i].iov_len = kDatagramLen;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    // Paced, small bursts keep the rate even; at full rate, kivsim's burst.
    const int burst = rate > 0 ? 8 : kBurst;
    const double t0 = NowS();
    const double end = t0 + seconds;
    long long n = 0;
    while (n < count && NowS() < end) {
        if (rate > 0) {
            SleepUntil(t0 + (double)n * kDatagramLen / (double)rate);
        }
        const int batch = (int)(count - n < burst ? count - n : burst);
        for (int i = 0; i < batch; ++i) {
            const uint32_t seq = (uint32_t)(n + i);
            memcpy(bufs[i] + kHeaderLen, &seq, sizeof seq);
        }
        const int r = sendmmsg(s, msgs, (unsigned)batch, 0);
        if (r > 0) {
            n += r;
        }
    }
    const double secs = NowS() - t0;
    printf("sent=%lld\nsend_s=%.4f\nsend_dgps=%.0f\n", n, secs, secs > 0 ? (double)n / secs : 0);
    close(s);
    return 0;
}
#endif

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(0x0202, &wsa) != 0) {
        fprintf(stderr, "wine_bare_recv: WSAStartup failed\n");
        return 1;
    }
#else
    if (strcmp(mode, "send") == 0) {
        return Send(argc, argv);
    }
#endif
    if (strcmp(mode, "recv") == 0) {
        return Receive(argc, argv);
    }
    fprintf(stderr,
            "usage: %s recv [--method recvfrom|select|nonblock|wsarecvfrom] [--port P] "
            "[--count N] [--rcvbuf B] [--quiet-ms Q] [--seconds S]\n"
            "       %s send --port P [--count N] [--rate BYTES_PER_S] [--seconds S]\n",
            argv[0], argv[0]);
    return 2;
}
