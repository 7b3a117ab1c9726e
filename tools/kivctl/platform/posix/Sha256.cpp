// SPDX-License-Identifier: Apache-2.0
#include "platform/Sha256.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace kivctl::os
{

struct Sha256::Impl {
    EVP_MD_CTX *ctx = nullptr;
};

Sha256::Sha256() : m_impl(std::make_unique<Impl>())
{
    m_impl->ctx = EVP_MD_CTX_new();
    // The context is started here so that Update can be called straight away.
    if (m_impl->ctx == nullptr || EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available from libcrypto");
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_impl->ctx);
}

void Sha256::Update(const void *data, size_t len)
{
    // An empty piece leaves the hash unchanged, so libcrypto is not called for it.
    if (len > 0) {
        EVP_DigestUpdate(m_impl->ctx, data, len);
    }
}

Sha256::Digest Sha256::Final()
{
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_impl->ctx, d.data(), &len);
    // A finished context takes no more data until it is initialised again; this makes the object
    // reusable.
    EVP_DigestInit_ex(m_impl->ctx, EVP_sha256(), nullptr);
    return d;
}

} // namespace kivctl::os
