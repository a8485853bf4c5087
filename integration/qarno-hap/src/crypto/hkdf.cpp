#include "integration/qarno-hap/src/crypto/hkdf.hpp"

#include "integration/qarno-hap/src/crypto/openssl_util.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace qarno::hap::crypto {
namespace detail {

const EVP_MD* sha512() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace detail

tl::expected<Key32, CryptoError> hkdf_extract_and_expand(ByteView salt, ByteView input_key, ByteView info) {
  if (detail::hkdf() == nullptr) return tl::unexpected(CryptoError::Internal);
  detail::KdfCtxPtr ctx(EVP_KDF_CTX_new(detail::hkdf()));
  if (!ctx) return tl::unexpected(CryptoError::Internal);
  // OpenSSL takes non-const pointers in OSSL_PARAM but does not write
  // through them for input parameters.
  auto* digest = const_cast<char*>("SHA512");
  auto uc = [](ByteView v) { return const_cast<std::uint8_t*>(v.data()); };
  // An empty salt is left out: HKDF then uses HashLen zero bytes, as
  // RFC 5869 prescribes (OpenSSL refuses an empty salt parameter).
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, uc(input_key), input_key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, uc(salt), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, uc(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Key32 out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return tl::unexpected(CryptoError::Internal);
  return out;
}

}  // namespace qarno::hap::crypto
