// SPDX-License-Identifier: Apache-2.0
/* A small host: finds a unit, writes a run of units, reads it back and
 * compares, then reads the summary map. Arguments: the number of summary map
 * entries the unit has. Exit status 0 when everything matched. */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */

#include "KivAPI.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Runs one write, read-back and compare cycle on a single unit: 300 units of 512 bytes from
// address 40. AccessData only starts an operation; its end is seen by polling WaitForStatusChange
// in 50 ms steps. Each stage needs the one before it, so main chains them and the first failure
// skips the rest, yet Close still runs once Open has succeeded.
enum { kUnits = 300, kLba = 40, kUnitSize = 512 };

static void SleepMs(long ms)
{
    // tv_nsec must stay below one second, hence the split: 1250 ms becomes 1 s and 250000000 ns.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Waits at most `seconds` for the operation to end; returns its result, or -1. */
static int WaitEnd(int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        const int status = WaitForStatusChange(50);
        if (status != KIV_STATUS_IN_PROGRESS) {
            return status;
        }
    }
    // Without this the operation would still be pending when the caller goes on.
    CancelCurrentOperation();
    return -1;
}

static int FindUnit(void)
{
    // Units may appear some time after Open, so this polls for about 5 s (100 times 50 ms).
    for (int i = 0; i < 100 && GetNumberOfKIVs() == 0; ++i) {
        SleepMs(50);
    }
    KivInfo info;
    if (GetNumberOfKIVs() == 0 || !GetKivInfo(0, &info) || !ConnectToKIV(0)) {
        fprintf(stderr, "consumer: no unit\n");
        return 0;
    }
    fprintf(stderr, "consumer: unit %.16s ZEK %X\n", info.szKivStr1, (unsigned)info.dwZek);
    return 1;
}

static int WriteRun(const uint8_t *data)
{
    const int rc = AccessData(StrmPktAccess_Write, 0, kLba, kUnits, 0, 0, kUnitSize, data);
    // A nonzero rc means nothing was started, so there is no end to wait for.
    const int result = rc == 0 ? WaitEnd(30) : rc;
    if (result != 0) {
        fprintf(stderr, "consumer: write failed: %d\n", result);
    }
    return result == 0;
}

/* Reads the run back into `out`; blocks must come in address order. */
static int ReadRun(uint8_t *out)
{
    // A block left from earlier would fail the address check below.
    RemoveAllBlocks();
    if (AccessData(1, 0, kLba, kUnits, 0, 0, kUnitSize, NULL) != 0) {
        return 0;
    }
    int64_t next = kLba;
    int status = KIV_STATUS_IN_PROGRESS;
    // Blocks can still be queued when the final status arrives, so the loop also runs until the
    // queue is empty.
    for (int i = 0; i < 600 && (status == KIV_STATUS_IN_PROGRESS || GetNumberOfBlocks() > 0); ++i) {
        status = WaitForStatusChange(50);
        const KivDataBlock *b;
        while ((b = GetFirstBlock()) != NULL) {
            // Also keeps the memcpy inside `out`: no block may reach past address 340.
            if (b->qStartLba != next || b->dwUnitSize != kUnitSize ||
                next + b->qUnitCount > kLba + kUnits) {
                fprintf(stderr, "consumer: block at %lld, expected %lld\n", (long long)b->qStartLba,
                        (long long)next);
                return 0;
            }
            // A block at address 43 lands at byte 1536. Copy and count before RemoveFirstBlock, as
            // `b` points at the queued block.
            memcpy(out + (next - kLba) * kUnitSize, b->abData, (size_t)(b->qUnitCount * kUnitSize));
            next += b->qUnitCount;
            RemoveFirstBlock();
        }
    }
    if (status != 0 || next != kLba + kUnits) {
        fprintf(stderr, "consumer: read ended with %d after %lld units\n", status,
                (long long)(next - kLba));
        return 0;
    }
    return 1;
}

static int SummaryEntries(void)
{
    if (AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, kUnitSize, NULL) != 0 ||
        WaitEnd(10) != 0) {
        return -1;
    }
    const MapSumEl *e = GetMapSumElArray();
    int n = 0;
    // The first entry with value 0 ends the map.
    while (e != NULL && n < 174 && e[n].qValue != 0) {
        ++n;
    }
    return e == NULL ? -1 : n;
}

int main(int argc, char **argv)
{
    const int wantEntries = argc > 1 ? atoi(argv[1]) : 2;
    static uint8_t data[kUnits * kUnitSize], back[kUnits * kUnitSize];
    for (size_t i = 0; i < sizeof data; ++i) {
        // i * 7 repeats every 256 bytes; i / 512 makes neighbouring units differ: unit 0 starts
        // with 0, unit 1 with 1.
        data[i] = (uint8_t)(i * 7 + i / 512);
    }
    if (Open() != KIV_OPEN_OK) {
        fprintf(stderr, "consumer: Open failed\n");
        return 1;
    }
    int ok = FindUnit() && WriteRun(data) && ReadRun(back);
    if (ok && memcmp(data, back, sizeof data) != 0) {
        fprintf(stderr, "consumer: read back differs from what was written\n");
        ok = 0;
    }
    const int entries = ok ? SummaryEntries() : -1;
    if (ok && entries != wantEntries) {
        fprintf(stderr, "consumer: summary map has %d entries, expected %d\n", entries,
                wantEntries);
        ok = 0;
    }
    Close();
    fprintf(stderr, "consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
