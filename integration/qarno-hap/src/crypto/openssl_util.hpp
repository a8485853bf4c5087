#pragma once
// Owning handles for OpenSSL objects, private to the crypto sources.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/crypto_error.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>

namespace qarno::hap::crypto::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
// Secrets and public values alike are cleared: the cost is negligible next
// to the arithmetic and no caller has to decide which is which.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Algorithms fetched once for the process (the fetched objects are
// immutable and shareable between threads).
const EVP_MD* sha512();
const EVP_CIPHER* chacha20_poly1305();
EVP_KDF* hkdf();

// The private key of `algorithm` ("ED25519", "X25519") from its 32 raw bytes,
// with its raw public key written to `public_key`. `InvalidKey` for another
// length, `Internal` when OpenSSL refuses the key.
tl::expected<std::shared_ptr<EVP_PKEY>, CryptoError> raw_key_pair(const char* algorithm, ByteView secret,
                                                                  std::array<std::uint8_t, 32>& public_key);

}  // namespace qarno::hap::crypto::detail
