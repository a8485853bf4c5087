/*
 * Supplies the process-wide random source, a single static instance drawing from OpenSSL's private
 * generator.
 */
#include "integration/qarno-hap/src/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace qarno::hap::crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  tl::expected<void, CryptoError> fill(std::span<std::uint8_t> out) override {
    // The generator takes an int count, so larger requests fail as `Internal`.
    if (out.size() > static_cast<std::size_t>(INT_MAX) ||
        RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      return tl::unexpected(CryptoError::Internal);
    }
    return {};
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

}  // namespace qarno::hap::crypto
