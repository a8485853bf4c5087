#pragma once
// X25519 ephemeral key agreement of pair-verify.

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

using X25519PublicKey = std::array<std::uint8_t, 32>;
using SharedSecret = SecretArray<32>;

class X25519Secret {
 public:
  // From 32 secret bytes (clamped by X25519 itself); `InvalidKey` for any
  // other length.
  static tl::expected<X25519Secret, CryptoError> from_bytes(ByteView secret);
  static tl::expected<X25519Secret, CryptoError> generate(RandomSource& random);

  const X25519PublicKey& public_key() const { return public_key_; }

  // The shared secret with `peer_public` (32 bytes, else `InvalidKey`). A
  // low-order peer key, which would give the all-zero secret, is refused with
  // `InvalidKey`.
  tl::expected<SharedSecret, CryptoError> diffie_hellman(ByteView peer_public) const;

 private:
  X25519Secret() = default;
  std::shared_ptr<EVP_PKEY> key_;
  X25519PublicKey public_key_{};
};

}  // namespace qarno::hap::crypto
