// Owning handles for OpenSSL objects and the error path of the crypto code.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace ebics::crypto::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Clears OpenSSL's error queue and throws ValueError "<what> failed: <reason>".
// OpenSSL's reason texts name the failing check, never key material.
[[noreturn]] void throw_openssl(const char* what);
// Forgets whatever OpenSSL queued (after an expected failure).
void clear_openssl_errors() noexcept;
// Overwrites secret bytes before the memory is released.
void cleanse(std::string& secret) noexcept;

}  // namespace ebics::crypto::detail
