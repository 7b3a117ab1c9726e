// SPDX-License-Identifier: Apache-2.0
// Reads for bench/proof-table.sh and bench/recovery-figures.sh, which run it
// in a private network namespace with the library bound to 127.0.0.1
// through a registry of their own; every unit handed out is checked against
// kivsim's pattern.
//
//   proof_reads blocks LBA COUNT   the C++ wrapper's blocks(), in its pieces
//   proof_reads whole LBA COUNT    one AccessData for the whole run, then a
//                                  read of 2 units at LBA, timed: how long
//                                  the next read waits behind the first
//
// Prints "units N exact E error TEXT" (blocks) or "units N exact E result R
// s SECONDS next_units N next_s SECONDS" (whole).
#include "KivAPI.hpp"
#include "Sim.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

double NowS()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Tally {
    int64_t units = 0;
    int64_t exact = 0;
    std::vector<uint8_t> want;

    void Take(int64_t lba, int64_t n, const uint8_t *data)
    {
        want.resize(static_cast<size_t>(n) * 512);
        kivsim::FillPattern(lba, n, 512, want.data());
        for (int64_t u = 0; u < n; ++u) {
            exact += std::memcmp(want.data() + u * 512, data + u * 512, 512) == 0 ? 1 : 0;
        }
        units += n;
    }
};

// One request; the blocks drained while it runs. Bounded by `seconds`.
int32_t ReadWhole(int64_t lba, int64_t count, double seconds, Tally *t)
{
    RemoveAllBlocks();
    if (AccessData(1, 0, lba, count, 0, 0, 512, nullptr) != 0) {
        return -1;
    }
    const double t0 = NowS();
    int32_t status = KIV_STATUS_IN_PROGRESS;
    while (status == KIV_STATUS_IN_PROGRESS && NowS() - t0 < seconds) {
        status = WaitForStatusChange(5);
        for (const KivDataBlock *b = GetFirstBlock(); b != nullptr; b = GetFirstBlock()) {
            t->Take(b->qStartLba, b->qUnitCount, b->abData);
            RemoveFirstBlock();
        }
    }
    if (status == KIV_STATUS_IN_PROGRESS) {
        CancelCurrentOperation();
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "blocks" && mode != "whole") {
        std::fprintf(stderr, "usage: proof_reads blocks|whole LBA COUNT\n");
        return 2;
    }
    const int64_t lba = std::strtoll(argv[2], nullptr, 10);
    const int64_t count = std::strtoll(argv[3], nullptr, 10);
    std::error_code ec;
    kiv::Session session = kiv::Session::open(ec);
    if (ec) {
        std::printf("units 0 exact 0 error open: %s\n", ec.message().c_str());
        return 1;
    }
    const std::vector<kiv::Unit> units = session.waitForUnits(1, std::chrono::seconds(3));
    if (units.empty() || session.select(units[0])) {
        std::printf("units 0 exact 0 error no unit\n");
        return 1;
    }
    Tally t;
    if (mode == "blocks") {
        kiv::BlockRange blocks = session.blocks(lba, count);
        for (const kiv::Block &b : blocks) {
            t.Take(b.lba(), b.unitCount(), b.data());
        }
        std::printf("units %" PRId64 " exact %" PRId64 " error %s\n", t.units, t.exact,
                    blocks.error() ? blocks.error().message().c_str() : "none");
        return 0;
    }
    const double t0 = NowS();
    const int32_t result = ReadWhole(lba, count, 120, &t);
    const double t1 = NowS();
    Tally next;
    ReadWhole(lba, 2, 60, &next);
    const double t2 = NowS();
    std::printf("units %" PRId64 " exact %" PRId64 " result %d s %.3f next_units %" PRId64
                " next_s %.3f\n",
                t.units, t.exact, static_cast<int>(result), t1 - t0, next.units, t2 - t1);
    return 0;
}
