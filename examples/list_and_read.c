// SPDX-License-Identifier: Apache-2.0
/*
 * A small KivAPI host: lists the units that answer, selects one and reads a
 * run of 512-byte units into a file.
 *
 *   list_and_read [-u UNIT] [-t SECONDS] [LBA COUNT [FILE]]
 *
 * Without LBA and COUNT it only lists the units. LBA and COUNT may be given in
 * decimal or, with 0x, in hexadecimal. The library writes its own trace to
 * standard output as well; the lines of this program start with "example:".
 *
 * Build on Windows against KivAPI.lib (Visual C++) or KivAPI.dll.a (MinGW),
 * with KivAPI.h on the include path; KivAPI.dll must lie beside the program.
 * The adapter address to bind to is the registry value
 * HKEY_LOCAL_MACHINE\SOFTWARE\Orvantis\ZEK\KivNetworkAdapterIpAddress.
 */
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600 /* GetTickCount64 */
#endif
#else
#define _POSIX_C_SOURCE 200809L /* nanosleep, clock_gettime */
#endif

#include "KivAPI.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <windows.h>
static void SleepMs(unsigned ms)
{
    Sleep(ms);
}
static int64_t NowMs(void)
{
    return (int64_t)GetTickCount64();
}
#else
static void SleepMs(unsigned ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}
static int64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
#endif

#define UNIT_SIZE 512
#define READ_KIND 1 /* any access kind but 3 (write) and 6 (summary map) reads */

struct Options {
    uint32_t unit;
    unsigned waitSeconds;
    int doRead;
    int64_t lba;
    int64_t count;
    const char *file;
};

/* A unit's texts need not be terminated within their space. */
static int TextLength(const char *s, int space)
{
    const char *end = memchr(s, '\0', (size_t)space);
    return end != NULL ? (int)(end - s) : space;
}

static int ParseNumber(const char *text, int64_t *out)
{
    char *end = NULL;
    long long v = strtoll(text, &end, 0);
    if (end == text || *end != '\0' || v < 0) {
        return 0;
    }
    *out = (int64_t)v;
    return 1;
}

static int ParseOptions(int argc, char **argv, struct Options *o)
{
    int i = 1;
    int64_t v = 0;
    o->unit = 0;
    o->waitSeconds = 2;
    o->doRead = 0;
    o->file = NULL;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (!ParseNumber(argv[i + 1], &v) || v > 1000000) {
            return 0;
        }
        if (strcmp(argv[i], "-u") == 0) {
            o->unit = (uint32_t)v;
        } else if (strcmp(argv[i], "-t") == 0) {
            o->waitSeconds = (unsigned)v;
        } else {
            return 0;
        }
    }
    if (i == argc) {
        return 1;
    }
    if (argc - i < 2 || argc - i > 3 || !ParseNumber(argv[i], &o->lba) ||
        !ParseNumber(argv[i + 1], &o->count) || o->count == 0) {
        return 0;
    }
    o->doRead = 1;
    o->file = argc - i == 3 ? argv[i + 2] : NULL;
    return 1;
}

/* Announcements come in on the library's own thread: wait for the first, and
 * a little longer for the others, at most waitSeconds. */
static int32_t WaitForUnits(unsigned waitSeconds)
{
    const int64_t end = NowMs() + (int64_t)waitSeconds * 1000;
    int64_t settled = -1;
    while (NowMs() < end) {
        if (GetNumberOfKIVs() > 0 && settled < 0) {
            settled = NowMs() + 300;
        }
        if (settled >= 0 && NowMs() >= settled) {
            break;
        }
        SleepMs(20);
    }
    return GetNumberOfKIVs();
}

static void ListUnits(int32_t n)
{
    int32_t i;
    for (i = 0; i < n; ++i) {
        KivInfo info;
        if (!GetKivInfo((uint32_t)i, &info)) {
            continue;
        }
        printf("example: unit %d: %.*s %.*s, version %X, ZEK %X, terminal %X\n", (int)i,
               TextLength(info.szKivStr1, sizeof info.szKivStr1), info.szKivStr1,
               TextLength(info.szKivStr2, sizeof info.szKivStr2), info.szKivStr2,
               (unsigned)info.wKivVersion, (unsigned)info.dwZek, (unsigned)info.dwKivTerminal);
    }
    fflush(stdout);
}

struct ReadState {
    FILE *out;
    int64_t next; /* the LBA the next block must start at */
    int64_t units;
    int blocks;
    int broken;
};

/* Takes every complete block: each must continue where the last one ended. */
static void DrainBlocks(struct ReadState *r)
{
    const KivDataBlock *b;
    while ((b = GetFirstBlock()) != NULL) {
        if (b->qStartLba != r->next || b->dwUnitSize != UNIT_SIZE || b->qUnitCount <= 0 ||
            b->qUnitCount > KIV_BLOCK_DATA_SIZE / UNIT_SIZE) {
            printf("example: unexpected block: LBA %" PRId64 ", %" PRId64 " units of %u bytes\n",
                   b->qStartLba, b->qUnitCount, (unsigned)b->dwUnitSize);
            r->broken = 1;
        } else if (r->out != NULL && fwrite(b->abData, UNIT_SIZE, (size_t)b->qUnitCount, r->out) !=
                                         (size_t)b->qUnitCount) {
            printf("example: cannot write the file\n");
            r->broken = 1;
        }
        printf("example: block %d: LBA %" PRId64 ", %" PRId64 " units, first unit status %02X\n",
               r->blocks, b->qStartLba, b->qUnitCount, (unsigned)b->abStatus[0]);
        r->next = b->qStartLba + b->qUnitCount;
        r->units += b->qUnitCount;
        r->blocks++;
        RemoveFirstBlock();
    }
}

/* Reads the run and drains the queue while it arrives; 0 on success. */
static int ReadRun(const struct Options *o)
{
    struct ReadState r = {NULL, o->lba, 0, 0, 0};
    /* A generous bound: a unit on the local network streams far faster. */
    const int64_t end = NowMs() + 30000 + o->count / 100;
    int32_t status = KIV_STATUS_IN_PROGRESS;
    int32_t sent;
    if (o->file != NULL && (r.out = fopen(o->file, "wb")) == NULL) {
        printf("example: cannot open %s\n", o->file);
        return 1;
    }
    sent = AccessData(READ_KIND, 0, o->lba, o->count, 0, 0, UNIT_SIZE, NULL);
    if (sent != 0) {
        printf("example: AccessData failed with %d\n", (int)sent);
    }
    /* Status 4 is "in progress", and also "the unit ended the read with
     * result 4", after which it stays 4: stop once every unit is here. */
    while (sent == 0 && status == KIV_STATUS_IN_PROGRESS && r.units < o->count && NowMs() < end) {
        status = WaitForStatusChange(50);
        DrainBlocks(&r);
    }
    if (sent == 0 && status == KIV_STATUS_IN_PROGRESS && r.units == o->count) {
        status = WaitForStatusChange(1000); /* the unit's last word: 0, an error, or 4 */
    }
    if (sent == 0 && status == KIV_STATUS_IN_PROGRESS) {
        /* Out of time, or every unit came and the unit said 4: either way
         * the library is left idle. */
        CancelCurrentOperation();
        if (r.units < o->count) {
            printf("example: the read did not end in time; cancelled\n");
        }
    }
    DrainBlocks(&r);
    if (r.out != NULL) {
        fclose(r.out);
    }
    printf("example: read %" PRId64 " units from LBA %" PRId64 " in %d blocks, result %d\n",
           r.units, o->lba, r.blocks, (int)status);
    /* For a read the library takes 0 and 4 alike: every unit has come. */
    return sent == 0 && (status == 0 || status == KIV_STATUS_IN_PROGRESS) && !r.broken &&
                   r.units == o->count
               ? 0
               : 1;
}

int main(int argc, char **argv)
{
    struct Options o;
    int32_t n;
    int rc = 0;
    if (!ParseOptions(argc, argv, &o)) {
        fprintf(stderr, "usage: %s [-u UNIT] [-t SECONDS] [LBA COUNT [FILE]]\n", argv[0]);
        return 2;
    }
    if (Open() != KIV_OPEN_OK) {
        printf("example: Open failed\n");
        return 1;
    }
    n = WaitForUnits(o.waitSeconds);
    printf("example: %d units\n", (int)n);
    ListUnits(n);
    if (o.doRead) {
        if (ConnectToKIV(o.unit) != 1) {
            printf("example: no unit %u\n", (unsigned)o.unit);
            rc = 1;
        } else {
            rc = ReadRun(&o);
        }
    }
    Close();
    fflush(stdout);
    return rc;
}
