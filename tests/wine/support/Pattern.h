// SPDX-License-Identifier: Apache-2.0
// The bytes of kivsim's synthetic image, for programs that cannot link kivsim
// (it is built for Linux only): every 8-byte word of a 512-byte unit is
// splitmix64's finaliser of lba * 64 + word, stored little-endian. A reader of
// the wrong unit, or of a unit shifted by one byte, never matches.
#pragma once

#include <cstdint>
#include <vector>

namespace winetest
{

inline uint64_t PatternMix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The byte at `offset` (0..511) of 512-byte unit `lba`.
inline uint8_t PatternByte(int64_t lba, int offset)
{
    const uint64_t word =
        PatternMix(static_cast<uint64_t>(lba) * 64 + static_cast<uint64_t>(offset / 8));
    return static_cast<uint8_t>(word >> (8 * (offset % 8)));
}

// `count` units of 512 bytes from `lba` on.
inline std::vector<uint8_t> Pattern512(int64_t lba, int64_t count)
{
    std::vector<uint8_t> out(static_cast<size_t>(count) * 512);
    for (int64_t u = 0; u < count; ++u) {
        for (int w = 0; w < 64; ++w) {
            uint64_t v = PatternMix(static_cast<uint64_t>(lba + u) * 64 + static_cast<uint64_t>(w));
            for (int b = 0; b < 8; ++b, v >>= 8) {
                out[static_cast<size_t>(u * 512 + w * 8 + b)] = static_cast<uint8_t>(v);
            }
        }
    }
    return out;
}

} // namespace winetest
