#pragma once
// Ed25519 long-term keys: the bridge's own key pair signs, controllers'
// stored public keys verify.

#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/crypto/crypto_error.hpp"
#include "integration/qarno-hap/src/crypto/random.hpp"
#include "integration/qarno-hap/src/crypto/secret.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace qarno::hap::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Immutable after creation; copies share the key and may sign from several
// threads at once.
class Ed25519KeyPair {
 public:
  // From the 32-byte private seed (the form the bridge stores); `InvalidKey`
  // for any other length.
  static tl::expected<Ed25519KeyPair, CryptoError> from_seed(ByteView seed);
  static tl::expected<Ed25519KeyPair, CryptoError> generate(RandomSource& random);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  SecretArray<32> seed() const;
  tl::expected<Ed25519Signature, CryptoError> sign(ByteView message) const;

 private:
  Ed25519KeyPair() = default;
  std::shared_ptr<EVP_PKEY> key_;
  Ed25519PublicKey public_key_{};
};

// True when `public_key` is 32 bytes that OpenSSL takes as an Ed25519
// public key.
bool ed25519_public_key_valid(ByteView public_key);

// `InvalidKey` when the key is not 32 bytes, `InvalidSignature` when the
// signature is not 64 bytes, `SignatureMismatch` when it does not verify.
tl::expected<void, CryptoError> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace qarno::hap::crypto
