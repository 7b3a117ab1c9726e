// SPDX-License-Identifier: Apache-2.0
// One fixed run of the library whose trace must come out byte for byte the
// same from KivAPI.dll under Wine and from libKivAPI.so on Linux. Standard
// output carries the library's trace only; this program reports on stderr and
// exits non-zero when an operation did not end as it should.
//
// Two units, started by run-wine-tests.sh:
//   A 127.0.0.2, ZEK A00: streams at 1 MB/s, drops its 515th data datagram,
//     holds back its status answers and announcements by 50 ms;
//   B 127.0.0.3, ZEK B00: announces 250 ms late and answers nothing else.
//
// Several threads trace, so every step is placed in time such that no two
// lines can race: a status answer comes 50 ms after the request, a step
// starts 50 ms after the one before it has signalled (the library traces the
// completion after the signal), and the timer's status requests (every
// 2000 ms) fall either inside a long read or around the silent unit's wait,
// never next to a short operation.
#include "KivAPI.h"
#include "stream/Policy.h"
#include "support/Pattern.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool Fail(const char *what)
{
    std::fprintf(stderr, "trace scenario: %s\n", what);
    return false;
}

// Waits for the status to leave 4 and drains the queue meanwhile.
int32_t RunToEnd(std::vector<uint8_t> *data, int timeoutMs)
{
    const Clock::time_point start = Clock::now();
    int32_t status = KIV_STATUS_IN_PROGRESS;
    for (;;) {
        status = WaitForStatusChange(20);
        while (const KivDataBlock *b = GetFirstBlock()) {
            if (data != nullptr) {
                data->insert(data->end(), b->abData, b->abData + b->qUnitCount * b->dwUnitSize);
            }
            RemoveFirstBlock();
        }
        if (status != KIV_STATUS_IN_PROGRESS || MsSince(start) > timeoutMs) {
            break;
        }
    }
    SleepMs(50); // the completion line follows the signal
    return status;
}

bool WaitForUnits()
{
    const Clock::time_point start = Clock::now();
    while (GetNumberOfKIVs() < 2 && MsSince(start) < 5000) {
        SleepMs(10);
    }
    SleepMs(200);
    KivInfo a{}, b{};
    if (GetNumberOfKIVs() != 2 || GetKivInfo(0, &a) != 1 || GetKivInfo(1, &b) != 1) {
        return Fail("the two units did not both announce themselves");
    }
    if (a.dwZek != 0xA00 || b.dwZek != 0xB00) {
        return Fail("the units were listed in the wrong order");
    }
    return ConnectToKIV(0) == 1 || Fail("ConnectToKIV(0) failed");
}

bool Read(int64_t lba, int64_t count)
{
    std::vector<uint8_t> data;
    if (AccessData(1, 0, lba, count, 0, 0, 512, nullptr) != 0) {
        return Fail("a read request was not sent");
    }
    if (RunToEnd(&data, 20000) != 0) {
        return Fail("a read did not end with result 0");
    }
    return data == winetest::Pattern512(lba, count) || Fail("a read gave the wrong bytes");
}

bool SummaryMap()
{
    if (AccessData(StrmPktAccess_SummaryMap, 0, 0, 0, 0, 0, 0, nullptr) != 0 ||
        RunToEnd(nullptr, 5000) != 0) {
        return Fail("the summary map did not arrive");
    }
    const MapSumEl *m = GetMapSumElArray();
    const bool ok = m != nullptr && m[0].bType == 1 && m[0].qValue == 100 && m[1].bType == 2 &&
                    m[1].qValue == 50 && m[2].bType == 9 && m[2].qValue == (int64_t{1} << 40) &&
                    m[3].qValue == 0;
    return ok || Fail("the summary map has the wrong entries");
}

bool Write(int64_t lba, int64_t count, uint16_t unitSize)
{
    std::vector<uint8_t> data(static_cast<size_t>(count * unitSize));
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    if (AccessData(StrmPktAccess_Write, 0, lba, count, 0, 0, unitSize, data.data()) != 0 ||
        RunToEnd(nullptr, 10000) != 0) {
        return Fail("a write did not end with result 0");
    }
    return true;
}

// The silent unit: status requests every poll interval and the request again
// after the resend interval, until the cancel.
bool SilentUnit(Clock::time_point readStart)
{
    // Start about 1000 ms before the next status request falls due, so that
    // the resend (at +6000 ms) lies midway between two of them.
    if (MsSince(readStart) > 1050) {
        return Fail("the short operations overran their slot");
    }
    SleepMs(static_cast<int>(1100 - MsSince(readStart)));
    if (ConnectToKIV(1) != 1 || AccessData(1, 0, 777, 16, 0, 0, 512, nullptr) != 0) {
        return Fail("the request to the silent unit was not sent");
    }
    SleepMs(static_cast<int>(policy::kResendMs) + 600);
    if (GetStatus() != KIV_STATUS_IN_PROGRESS) {
        return Fail("the silent unit's operation ended by itself");
    }
    if (CancelCurrentOperation() != 0 || GetStatus() != KIV_RESULT_CANCELLED) {
        return Fail("the cancel failed");
    }
    SleepMs(100);
    return true;
}

bool Run()
{
    if (Open() != KIV_OPEN_OK) {
        return Fail("Open failed");
    }
    if (!WaitForUnits()) {
        return false;
    }
    // A long read, inside which the first status request goes out and is
    // answered. It starts at LBA 0, where the library expects the first data
    // anyway: a "R=" line for them would race with the status request's line.
    // Then a run above 4 Gi units that loses a datagram.
    const Clock::time_point readStart = Clock::now();
    if (!Read(0, 1024)) {
        return false;
    }
    SleepMs(50); // the unit's send budget fills up again: the next read goes out in one burst
    return Read((int64_t{1} << 32) + 5000, 120) && SummaryMap() && Write(100, 5, 512) &&
           Write(3000, 2500, 1) && SilentUnit(readStart);
}

} // namespace

int main()
{
    const bool ok = Run();
    Close();
    std::fflush(stdout);
    std::fprintf(stderr, "trace scenario: %s\n", ok ? "done" : "FAILED");
    return ok ? 0 : 1;
}
