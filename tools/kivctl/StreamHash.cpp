// SPDX-License-Identifier: Apache-2.0
#include "StreamHash.h"

#include "UnitRecord.h"

#include <algorithm>
#include <vector>

namespace kivctl
{

void StreamHash::Feed(int64_t offset, const void *data, int64_t len)
{
    if (!m_inOrder) {
        return;
    }
    // Data sent again may differ from the first copy (a bad unit's), and the
    // file keeps the last one: anything but the next bytes in order leaves
    // the hash to the file.
    if (offset != m_next) {
        m_inOrder = false;
        return;
    }
    m_hash.Update(data, static_cast<size_t>(len));
    m_next = offset + len;
}

std::string StreamHash::Hex()
{
    const os::Sha256::Digest d = m_hash.Final();
    return ToHex(d.data(), d.size());
}

std::string HashFile(os::File &file, int64_t size, std::string *error)
{
    os::Sha256 hash;
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t pos = 0; pos < size;) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(size - pos, static_cast<int64_t>(buf.size())));
        const int64_t n = file.ReadAt(pos, buf.data(), want, error);
        if (n < 0) {
            return "";
        }
        if (n == 0) {
            *error = "the file is shorter than the image";
            return "";
        }
        hash.Update(buf.data(), static_cast<size_t>(n));
        pos += n;
    }
    const os::Sha256::Digest d = hash.Final();
    return ToHex(d.data(), d.size());
}

} // namespace kivctl
