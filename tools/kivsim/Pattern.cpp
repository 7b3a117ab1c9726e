// SPDX-License-Identifier: Apache-2.0
// The synthetic image: bytes computed from their address, so that a unit of
// any size costs no memory and every byte a reader gets can be checked.
#include "Sim.h"

#include <cstring>

namespace kivsim
{
namespace
{

constexpr int kUnit = 512;
constexpr int kWordsPerUnit = kUnit / 8;

// splitmix64's finaliser: neighbouring inputs give unrelated outputs, so a
// unit shifted by one LBA or a byte shifted by one offset never matches.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t PatternWord(int64_t lba, int word)
{
    return Mix(static_cast<uint64_t>(lba) * kWordsPerUnit + static_cast<uint64_t>(word));
}

void FillUnits512(int64_t lba, int64_t count, uint8_t *out)
{
    for (int64_t u = 0; u < count; ++u) {
        for (int w = 0; w < kWordsPerUnit; ++w) {
            const uint64_t v = PatternWord(lba + u, w);
            std::memcpy(out + u * kUnit + static_cast<int64_t>(w) * 8, &v, 8);
        }
    }
}

} // namespace

uint8_t PatternByte(int64_t lba, int offset)
{
    return static_cast<uint8_t>(PatternWord(lba, offset / 8) >> (8 * (offset % 8)));
}

void FillPattern(int64_t lba, int64_t count, int unitSize, uint8_t *out)
{
    if (unitSize == kUnit) {
        FillUnits512(lba, count, out);
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        const int64_t a = (lba + i) * unitSize;
        for (int b = 0; b < unitSize; ++b) {
            out[i * unitSize + b] = PatternByte((a + b) / kUnit, static_cast<int>((a + b) % kUnit));
        }
    }
}

} // namespace kivsim
