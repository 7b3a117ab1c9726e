// SPDX-License-Identifier: Apache-2.0
// The plain peers that bench/lan.sh sets beside the library on the LAN lab:
// a TCP stream and a bare UDP receive loop over the same bridge, with the
// same loss or delay, so that the library's read has an anchor.
//
//   lan_peer tcp-send --bind A --port P --bytes N [--rounds R] [--seconds S]
//     accepts R connections on A:P, one after the other, and writes N bytes
//     to each
//   lan_peer tcp-recv --to A --port P --bytes N [--seconds S]
//     connects, reads N bytes; the time runs once connected
//   lan_peer udp-send --bind A --to B --port P [--count N] [--seconds S]
//     sends N datagrams of 1060 bytes (a data datagram's size) to B:P with
//     sendmmsg in bursts of 64, as fast as the socket takes them, and prints
//     its own time
//   lan_peer udp-recv --bind A --port P [--count N] [--quiet-ms Q] [--seconds S]
//                     [--batch B]
//     takes in up to N datagrams; ends with N, Q ms after the last one, or
//     S s without any; the time runs from the first datagram to the last.
//     With B > 1 it takes up to B datagrams per call (recvmmsg), so that
//     the table shows what one system call per datagram costs
//
// Receivers print "ready" once they listen, then key=value figures. Only
// addresses of the lab (198.18.0.0/15) or loopback are taken, and every
// sending loop ends at its count or its time. Never fails on a time.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kDatagram = 1060, kBurst = 64 };

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static const char *Arg(int argc, char **argv, const char *name, const char *fallback)
{
    for (int i = 2; i + 1 < argc; ++i) {
        if (strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return fallback;
}

static long long Num(int argc, char **argv, const char *name, long long fallback)
{
    const char *v = Arg(argc, argv, name, NULL);
    return v ? strtoll(v, NULL, 0) : fallback;
}

// A typo must not point the sender at a machine outside the lab.
static int LabAddress(const char *text, struct sockaddr_in *out, int port)
{
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)port);
    if (!text || inet_pton(AF_INET, text, &out->sin_addr) != 1) {
        fprintf(stderr, "lan_peer: bad address %s\n", text ? text : "(none)");
        return 0;
    }
    const uint32_t a = ntohl(out->sin_addr.s_addr);
    if ((a & 0xFFFE0000u) != 0xC6120000u && (a >> 24) != 127) {
        fprintf(stderr, "lan_peer: %s is outside 198.18.0.0/15 and 127.0.0.0/8\n", text);
        return 0;
    }
    return 1;
}

static int TcpSend(int argc, char **argv)
{
    struct sockaddr_in a;
    if (!LabAddress(Arg(argc, argv, "--bind", NULL), &a, (int)Num(argc, argv, "--port", 0))) {
        return 2;
    }
    const long long bytes = Num(argc, argv, "--bytes", 16 << 20);
    const long long rounds = Num(argc, argv, "--rounds", 1);
    const double end = Now() + (double)Num(argc, argv, "--seconds", 60);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 4) != 0) {
        perror("lan_peer: tcp listen");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    static char buf[1 << 16];
    memset(buf, 0x5A, sizeof buf);
    for (long long r = 0; r < rounds && Now() < end; ++r) {
        struct pollfd p = {ls, POLLIN, 0};
        if (poll(&p, 1, (int)((end - Now()) * 1000)) <= 0) {
            break;
        }
        int s = accept(ls, NULL, NULL);
        if (s < 0) {
            break;
        }
        long long left = bytes;
        while (left > 0 && Now() < end) {
            ssize_t n = send(s, buf, left < (long long)sizeof buf ? (size_t)left : sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            left -= n;
        }
        close(s);
    }
    close(ls);
    return 0;
}

static int TcpRecv(int argc, char **argv)
{
    struct sockaddr_in a;
    if (!LabAddress(Arg(argc, argv, "--to", NULL), &a, (int)Num(argc, argv, "--port", 0))) {
        return 2;
    }
    const long long bytes = Num(argc, argv, "--bytes", 16 << 20);
    const double end = Now() + (double)Num(argc, argv, "--seconds", 60);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("lan_peer: tcp connect");
        return 1;
    }
    static char buf[1 << 16];
    const double t0 = Now();
    long long got = 0;
    while (got < bytes && Now() < end) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got += n;
    }
    const double t = Now() - t0;
    close(s);
    printf("bytes=%lld seconds=%.4f\n", got, t);
    return got == bytes ? 0 : 1;
}

static int UdpSend(int argc, char **argv)
{
    struct sockaddr_in from, to;
    const int port = (int)Num(argc, argv, "--port", 0);
    if (!LabAddress(Arg(argc, argv, "--bind", NULL), &from, 0) ||
        !LabAddress(Arg(argc, argv, "--to", NULL), &to, port)) {
        return 2;
    }
    const long long count = Num(argc, argv, "--count", 16384);
    const double end = Now() + (double)Num(argc, argv, "--seconds", 30);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(s, (struct sockaddr *)&from, sizeof from) != 0) {
        perror("lan_peer: udp bind");
        return 1;
    }
    static char payload[kBurst][kDatagram];
    struct iovec iov[kBurst];
    struct mmsghdr msgs[kBurst];
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBurst; ++i) {
        iov[i].iov_base = payload[i];
        iov[i].iov_len = kDatagram;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    long long sent = 0;
    const double start = Now();
    while (sent < count && Now() < end) {
        const int n = (int)(count - sent < kBurst ? count - sent : kBurst);
        for (int i = 0; i < n; ++i) {
            const long long seq = sent + i;
            memcpy(payload[i], &seq, sizeof seq);
        }
        const int k = sendmmsg(s, msgs, (unsigned)n, 0);
        if (k < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                continue;
            }
            perror("lan_peer: sendmmsg");
            break;
        }
        sent += k;
    }
    close(s);
    printf("sent=%lld seconds=%.4f\n", sent, Now() - start);
    return 0;
}

static int UdpRecv(int argc, char **argv)
{
    struct sockaddr_in a;
    if (!LabAddress(Arg(argc, argv, "--bind", NULL), &a, (int)Num(argc, argv, "--port", 0))) {
        return 2;
    }
    const long long count = Num(argc, argv, "--count", 16384);
    const int quietMs = (int)Num(argc, argv, "--quiet-ms", 300);
    const int waitMs = (int)Num(argc, argv, "--seconds", 30) * 1000;
    long long batch = Num(argc, argv, "--batch", 1);
    batch = batch < 1 ? 1 : batch > kBurst ? kBurst : batch;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int rcvbuf = 100000000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    if (bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
        perror("lan_peer: udp bind");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    static char buf[kBurst][1600];
    struct iovec iov[kBurst];
    struct mmsghdr msgs[kBurst];
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kBurst; ++i) {
        iov[i].iov_base = buf[i];
        iov[i].iov_len = sizeof buf[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    long long got = 0;
    double first = 0, last = 0;
    while (got < count) {
        // One call per datagram (or per batch) while they queue up, as the
        // library's blocking receive makes: poll only once the queue is empty.
        const long long want = count - got < batch ? count - got : batch;
        int k = 0;
        if (batch == 1) {
            k = recv(s, buf[0], sizeof buf[0], MSG_DONTWAIT) > 0 ? 1 : -1;
        } else {
            k = recvmmsg(s, msgs, (unsigned)want, MSG_DONTWAIT, NULL);
        }
        if (k <= 0) {
            struct pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, got == 0 ? waitMs : quietMs) <= 0) {
                break;
            }
            continue;
        }
        last = Now();
        if (got == 0) {
            first = last;
        }
        got += k;
    }
    close(s);
    printf("received=%lld seconds=%.4f\n", got, last - first);
    return 0;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "tcp-send") == 0) {
        return TcpSend(argc, argv);
    }
    if (strcmp(mode, "tcp-recv") == 0) {
        return TcpRecv(argc, argv);
    }
    if (strcmp(mode, "udp-send") == 0) {
        return UdpSend(argc, argv);
    }
    if (strcmp(mode, "udp-recv") == 0) {
        return UdpRecv(argc, argv);
    }
    fprintf(stderr, "usage: %s tcp-send|tcp-recv|udp-send|udp-recv ...\n", argv[0]);
    return 2;
}
