// SPDX-License-Identifier: Apache-2.0
#include "Image.h"

#include "ImageFile.h"
#include "Sim.h"

#include <algorithm>
#include <cstring>

namespace kivsim
{
namespace
{

// Layers written 512-byte pages over a fixed base, either the computed pattern or an open file.
// Read fills the caller's buffer from the base and then copies over it whatever overlay pages the
// range touches, while Write changes the overlay alone. Image opens the file, owns its descriptor
// and picks the space that matches a unit size.
constexpr int64_t kPage = 512;

int OpenImage(const std::string &path, int64_t *units, std::string *error)
{
    if (path.empty()) {
        return -1;
    }
    int64_t size = 0;
    const int fd = OpenImageFile(path, &size, error);
    // A partial last unit counts as a whole one: 513 bytes give (513 + 511) / 512 = 2 units. On
    // failure *units keeps the caller's value.
    if (fd >= 0) {
        *units = (size + kPage - 1) / kPage;
    }
    return fd;
}

} // namespace

Space::Space(int unitSize, int64_t units, int fd) : m_unitSize(unitSize), m_units(units), m_fd(fd)
{
}

bool Space::Contains(int64_t lba, int64_t count) const
{
    // Subtracting avoids the overflow that lba + count could cause. With 100 units, lba 90 takes a
    // count of 10 but not 11.
    return lba >= 0 && count >= 0 && lba <= m_units && count <= m_units - lba;
}

void Space::ReadBase(int64_t byteAddr, int64_t len, uint8_t *out) const
{
    if (m_fd < 0) {
        FillPattern(byteAddr, len, 1, out);
        return;
    }
    std::memset(out, 0, static_cast<size_t>(len));
    int64_t done = 0;
    while (done < len) { // bounded: every turn reads or ends
        const int64_t n = ReadImageFile(m_fd, byteAddr + done, out + done, len - done);
        if (n <= 0) {
            break; // past the end of the file: zeros
        }
        done += n;
    }
}

void Space::Read(int64_t lba, int64_t count, uint8_t *out) const
{
    const int64_t first = lba * m_unitSize;
    const int64_t len = count * m_unitSize;
    if (m_fd < 0 && m_unitSize == kPage) {
        FillPattern(lba, count, 512, out); // the fast path for streaming
    } else {
        ReadBase(first, len, out);
    }
    if (m_overlay.empty()) {
        return;
    }
    for (int64_t a = first; a < first + len;) {
        const int64_t page = a / kPage;
        // Stops at the page's end or the range's, whichever is first: bytes 500 to 599 are handled
        // as 500 to 511 in page 0, then 512 to 599 in page 1.
        const int64_t end = std::min(first + len, (page + 1) * kPage);
        auto it = m_overlay.find(page);
        if (it != m_overlay.end()) {
            std::memcpy(out + (a - first), it->second.data() + (a % kPage),
                        static_cast<size_t>(end - a));
        }
        a = end;
    }
}

void Space::Write(int64_t lba, int64_t count, const uint8_t *data)
{
    const int64_t first = lba * m_unitSize;
    const int64_t len = count * m_unitSize;
    for (int64_t a = first; a < first + len;) {
        const int64_t page = a / kPage;
        const int64_t end = std::min(first + len, (page + 1) * kPage);
        auto it = m_overlay.find(page);
        // The first write to a page must bring in its base content if it covers only part of it,
        // since Read later takes the whole page from the overlay.
        if (it == m_overlay.end()) {
            Page fresh;
            // A page written whole needs no base content under it.
            if (end - a < kPage && m_fd < 0 && m_unitSize == kPage) {
                FillPattern(page, 1, 512, fresh.data());
            } else if (end - a < kPage) {
                ReadBase(page * kPage, kPage, fresh.data());
            }
            it = m_overlay.emplace(page, fresh).first;
        }
        std::memcpy(it->second.data() + (a % kPage), data + (a - first),
                    static_cast<size_t>(end - a));
        a = end;
    }
}

Image::Image(int64_t patternUnits, const std::string &imageFile, int64_t unitSize1Bytes)
    : m_fd(OpenImage(imageFile, &patternUnits, &m_error)), m_blocks(512, patternUnits, m_fd),
      m_bytes(1, unitSize1Bytes)
{
    // Judged by the error text, not the descriptor, because a pattern image has descriptor -1 too.
    m_ok = m_error.empty();
}

Image::~Image()
{
    // m_blocks holds the same descriptor but does not close it, so it is closed once, here.
    if (m_fd >= 0) {
        CloseImageFile(m_fd);
    }
}

Space *Image::For(int unitSize)
{
    return unitSize == 512 ? &m_blocks : unitSize == 1 ? &m_bytes : nullptr;
}

const Space *Image::For(int unitSize) const
{
    return unitSize == 512 ? &m_blocks : unitSize == 1 ? &m_bytes : nullptr;
}

} // namespace kivsim
