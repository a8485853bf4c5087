/*
 * Creates raw-key OpenSSL private keys and reads back their public half, for the Ed25519 and
 * X25519 code.
 */
#include "integration/qarno-hap/src/crypto/openssl_util.hpp"

namespace qarno::hap::crypto::detail {

tl::expected<std::shared_ptr<EVP_PKEY>, CryptoError> raw_key_pair(const char* algorithm, ByteView secret,
                                                                  std::array<std::uint8_t, 32>& public_key) {
  if (secret.size() != 32) return tl::unexpected(CryptoError::InvalidKey);
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key_ex(nullptr, algorithm, nullptr, secret.data(), secret.size());
  if (raw == nullptr) return tl::unexpected(CryptoError::Internal);
  // The shared_ptr lets key-pair copies share one key, freed with the last copy. The early return
  // below also frees it.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(raw, public_key.data(), &len) != 1 || len != public_key.size()) {
    return tl::unexpected(CryptoError::Internal);
  }
  return key;
}

}  // namespace qarno::hap::crypto::detail
