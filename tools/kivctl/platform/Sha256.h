// SPDX-License-Identifier: Apache-2.0
// SHA-256 from the platform's well-kept implementation: OpenSSL's libcrypto
// on Linux, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kivctl::os
{

class Sha256
{
  public:
    using Digest = std::array<uint8_t, 32>;
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void Update(const void *data, size_t len);
    // Ends the hash; the object starts over afterwards.
    Digest Final();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kivctl::os
