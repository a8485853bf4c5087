/*
 * Builds hex ids and digests on top of OpenSSL, using one-shot EVP_Digest for SHA-256 and SHA-1
 * and RAND_bytes for randomness. generate_uuid and calc_group_id hash a concatenation and keep a
 * prefix of the hex. ring_randbits_64 turns eight source bytes into a decimal number.
 */
#include "integration/qarno-mijia/src/utils/crypto.hpp"

#include "integration/qarno-mijia/src/utils/home_util.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace qarno::mijia::utils::crypto {
namespace {

// One digest over `data`; EVP failures cannot happen with built-in digests
// short of memory exhaustion, which ends the process anyway.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  // EVP_MAX_MD_SIZE fits any digest, and len receives the real size: 32 bytes for SHA-256, 20 for
  // SHA-1, so the hex has 64 or 40 digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  return to_hex(std::span<const unsigned char>(out.data(), len));
}

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) { return qarno::common::utils::to_hex(bytes); }

std::string generate_uuid(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  // The 32 hex digits are the first 16 of the digest's 32 bytes. a and b are joined without a
  // separator, so ("ab","c") and ("a","bc") give the same id.
  return digest_hex(EVP_sha256(), joined).substr(0, 32);
}

bool system_random(std::span<unsigned char> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

tl::expected<std::string, MIoTError> ring_randbits_64(const RandomSource& source) {
  std::array<unsigned char, 8> bytes{};
  if (!source(bytes)) return tl::unexpected(MIoTError::crypto_error("random source failed"));
  std::uint64_t v = 0;
  // Byte i lands at bits 8i to 8i+7: bytes 01 00 00 … give 1, and bytes 00 01 00 … give 256.
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return std::to_string(v);
}

std::string sha1(std::string_view bytes) { return digest_hex(EVP_sha1(), bytes); }

}  // namespace qarno::mijia::utils::crypto

namespace qarno::mijia::utils::home_util {

std::string calc_group_id(std::string_view uid, std::string_view home_id) {
  std::string text;
  text.append(uid).append("central_service").append(home_id);
  // For uid "1" and home id "2" the hashed text is "1central_service2"; 16 hex digits are the
  // first 8 bytes of the 20-byte SHA-1.
  return crypto::sha1(text).substr(0, 16);
}

}  // namespace qarno::mijia::utils::home_util
