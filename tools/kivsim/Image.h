// SPDX-License-Identifier: Apache-2.0
// A unit's storage: the 512-byte-unit image and the byte-addressed space
// used with wUnitSize 1. The base content (pattern or file) is never changed;
// writes land in an overlay of 512-byte pages that every read consults.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace kivsim
{

class Space
{
  public:
    // The base content: the pattern, or `fd` (bytes past its end read as 0).
    Space(int unitSize, int64_t units, int fd = -1);

    int UnitSize() const { return m_unitSize; }
    int64_t Units() const { return m_units; }
    bool Contains(int64_t lba, int64_t count) const;
    // Both need Contains(lba, count).
    void Read(int64_t lba, int64_t count, uint8_t *out) const;
    void Write(int64_t lba, int64_t count, const uint8_t *data);

  private:
    using Page = std::array<uint8_t, 512>;
    void ReadBase(int64_t byteAddr, int64_t len, uint8_t *out) const;

    int m_unitSize;
    int64_t m_units;
    int m_fd;
    // Byte address / 512 -> page. An ordered map: a hash map's rehash copies
    // every page it holds at once, and a 64 MiB write then stalls the unit
    // for milliseconds, which the host sees as a lost acknowledgement.
    std::map<int64_t, Page> m_overlay;
};

class Image
{
  public:
    // imageFile empty: pattern of patternUnits. Otherwise the file, read-only.
    Image(int64_t patternUnits, const std::string &imageFile, int64_t unitSize1Bytes);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    bool Ok() const { return m_ok; }
    const std::string &Error() const { return m_error; }
    // The space for a unit size; null for sizes other than 512 and 1.
    Space *For(int unitSize);
    const Space *For(int unitSize) const;

  private:
    // In this order: opening the file sets the error and the unit count.
    std::string m_error;
    bool m_ok = true;
    int m_fd = -1;
    Space m_blocks;
    Space m_bytes;
};

} // namespace kivsim
