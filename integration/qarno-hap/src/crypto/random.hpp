#pragma once
// The source of secret random bytes (salts, SRP and X25519 secrets). Code
// that draws secrets takes a `RandomSource&` so that tests can replay fixed
// values; production passes `system_random()`.

#include "integration/qarno-hap/src/crypto/crypto_error.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <span>

namespace qarno::hap::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual tl::expected<void, CryptoError> fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's secure source through OpenSSL's private DRBG.
// Thread-safe; lives for the whole process.
RandomSource& system_random();

}  // namespace qarno::hap::crypto
