// SPDX-License-Identifier: Apache-2.0
// The SHA-256 of an image, taken from the data as they arrive when they
// arrive in order (the usual case), else from the file afterwards.
#pragma once

#include "platform/File.h"
#include "platform/Sha256.h"

#include <cstdint>
#include <string>

namespace kivctl
{

class StreamHash
{
  public:
    explicit StreamHash(int64_t totalBytes) : m_total(totalBytes) {}

    // Data at `offset`, taken when they continue the hashed prefix exactly;
    // a gap or an overlap ends the in-order hashing.
    void Feed(int64_t offset, const void *data, int64_t len);
    bool Complete() const { return m_inOrder && m_next == m_total; }
    // The digest in hex; only when Complete().
    std::string Hex();

  private:
    os::Sha256 m_hash;
    int64_t m_total;
    int64_t m_next = 0;
    bool m_inOrder = true;
};

// Reads `size` bytes of the file from its start. Empty (and *error) on failure.
std::string HashFile(os::File &file, int64_t size, std::string *error);

} // namespace kivctl
