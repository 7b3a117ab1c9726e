// SPDX-License-Identifier: Apache-2.0
// Tests of KivAPI.dll under Wine. They use the library through KivAPI.h and
// its import library only, as a Windows host does, against Linux kivsim units
// that run-wine-tests.sh starts in the same private network namespace. The
// adapter address is 127.0.0.1 in Wine's registry (the script sets it); the
// tests of the registry rules change it and put it back.
#pragma once

#include "KivAPI.h"
#include "suite/Time.h"
#include "suite/TraceCapture.h"
#include "suite/WinHost.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace winetest
{

// The units that run-wine-tests.sh starts, told apart by their ZEK so that a
// test finds its unit whatever order the announcements came in.
constexpr uint32_t kZekTrio = 0x100;  // 127.0.0.2 to .4 (ZEK 100 to 102); summary 1:100 2:50 9:2^40
constexpr uint32_t kZekLossy = 0x200; // 127.0.0.10: drops, duplicates and reorders data datagrams
constexpr uint32_t kZekMute = 0x300;  // 127.0.0.11: announces itself, drops every other answer
constexpr uint32_t kZekSlow = 0x400;  // 127.0.0.12: streams at 2 MB/s
constexpr uint32_t kZekFour = 0x500;  // 127.0.0.13: units 150 and 151 fail with result 4
constexpr int kUnitCount = 7;

// Units that arrived in the block queue, in order.
struct Drained {
    std::vector<uint8_t> bytes;
    int64_t firstLba = -1;
    int64_t nextLba = -1;
    int blocks = 0;
    bool contiguous = true;
    bool unitSizeOk = true;
};
void DrainBlocks(Drained *d, uint32_t unitSize = 512);

class WineTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the library and selects the unit with this ZEK once it is listed.
    void OpenAndSelect(uint32_t zek);
    // The registry index of the unit with this ZEK, waiting up to 5 s for it.
    int IndexOf(uint32_t zek);
    // Drains the queue while the operation runs; the final status, or 4 when
    // it did not end within timeoutMs.
    int32_t RunToEnd(Drained *d, int timeoutMs = 60000, uint32_t unitSize = 512);
    TraceCapture &Trace() { return *m_trace; }
    // The library traces after it signals: wait for a line a little.
    bool Traced(const std::string &piece, int n = 1) { return m_trace->WaitFor(piece, 5000, n); }

  private:
    std::unique_ptr<TraceCapture> m_trace;
};

} // namespace winetest
