// SPDX-License-Identifier: Apache-2.0
// Writes the bytes that a kivsim pattern unit holds at a run of 512-byte units,
// so that what a Windows host read under Wine can be compared with cmp.
//
//   wine_pattern_file LBA COUNT FILE
#include "Sim.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LBA COUNT FILE\n", argv[0]);
        return 2;
    }
    const int64_t lba = std::strtoll(argv[1], nullptr, 0);
    const int64_t count = std::strtoll(argv[2], nullptr, 0);
    std::FILE *out = std::fopen(argv[3], "wb");
    if (lba < 0 || count < 0 || out == nullptr) {
        std::fprintf(stderr, "%s: bad arguments or cannot open %s\n", argv[0], argv[3]);
        return 2;
    }
    // In slices, so that a long run needs little memory.
    constexpr int64_t kSlice = 2048;
    std::vector<uint8_t> buf(kSlice * 512);
    for (int64_t done = 0; done < count; done += kSlice) {
        const int64_t n = count - done < kSlice ? count - done : kSlice;
        kivsim::FillPattern(lba + done, n, 512, buf.data());
        if (std::fwrite(buf.data(), 512, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            std::fclose(out);
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
