// SPDX-License-Identifier: Apache-2.0
#include "platform/Sha256.h"

#include <stdexcept>

// bcrypt.h needs the types of windows.h.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace kivctl::os
{

struct Sha256::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;

    void Begin()
    {
        if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0) {
            throw std::runtime_error("SHA-256 is not available from CNG");
        }
    }
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>())
{
    if (BCryptOpenAlgorithmProvider(&m_impl->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        throw std::runtime_error("SHA-256 is not available from CNG");
    }
    m_impl->Begin();
}

Sha256::~Sha256()
{
    if (m_impl->hash != nullptr) {
        BCryptDestroyHash(m_impl->hash);
    }
    BCryptCloseAlgorithmProvider(m_impl->alg, 0);
}

void Sha256::Update(const void *data, size_t len)
{
    const auto *p = static_cast<const UCHAR *>(data);
    while (len > 0) {
        // CNG takes the length as a 32-bit ULONG, so longer input goes in pieces of at most 1 GiB.
        const ULONG chunk = static_cast<ULONG>(len > (1u << 30) ? (1u << 30) : len);
        BCryptHashData(m_impl->hash, const_cast<UCHAR *>(p), chunk, 0);
        p += chunk;
        len -= chunk;
    }
}

Sha256::Digest Sha256::Final()
{
    Digest d{};
    BCryptFinishHash(m_impl->hash, d.data(), static_cast<ULONG>(d.size()), 0);
    BCryptDestroyHash(m_impl->hash);
    // Cleared before Begin, which may throw; the destructor would otherwise destroy this handle a
    // second time.
    m_impl->hash = nullptr;
    m_impl->Begin();
    return d;
}

} // namespace kivctl::os
