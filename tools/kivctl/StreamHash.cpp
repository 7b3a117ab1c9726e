#include "StreamHash.h"

#include "UnitRecord.h"

#include <algorithm>
#include <vector>

namespace kivctl
{

void StreamHash::Feed(int64_t offset, const void *data, int64_t len)
{
    if (!m_inOrder || offset + len <= m_next) {
        return; // off already, or nothing new (data sent again)
    }
    if (offset > m_next) {
        m_inOrder = false;
        return;
    }
    const int64_t skip = m_next - offset;
    m_hash.Update(static_cast<const uint8_t *>(data) + skip, static_cast<size_t>(len - skip));
    m_next = offset + len;
}

std::string StreamHash::Hex()
{
    const plat::Sha256::Digest d = m_hash.Final();
    return ToHex(d.data(), d.size());
}

std::string HashFile(plat::File &file, int64_t size, std::string *error)
{
    plat::Sha256 hash;
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t pos = 0; pos < size;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(size - pos, buf.size()));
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
    const plat::Sha256::Digest d = hash.Final();
    return ToHex(d.data(), d.size());
}

} // namespace kivctl
