#include "integration/qarno-hap/src/types/setup.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "qarno-common/src/process.hpp"

namespace qarno::hap::types::setup {

void os_random_fill(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; callers here ask for a handful of bytes.
  if (out.size() > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    common::stop_process("the system random generator failed");
  }
}

DeviceId rand_mac_addr(const RandomFill& fill) {
  DeviceId id{};
  for (auto& byte : id) {
    std::array<std::uint8_t, 4> word{};
    fill(word);
    byte = word[0];  // low byte of the little-endian 32-bit number
  }
  return id;
}

std::string rand_setup_id(const RandomFill& fill) {
  constexpr unsigned kAlphabetSize = kSetupIdAlphabet.size();
  // Largest multiple of 36 that fits in a byte; bytes at or above it would
  // favour the first characters.
  constexpr unsigned kLimit = 256 / kAlphabetSize * kAlphabetSize;
  static_assert(kLimit == 252);
  std::string id;
  id.reserve(4);
  while (id.size() < 4) {
    std::array<std::uint8_t, 1> byte{};
    fill(byte);
    if (byte[0] >= kLimit) continue;
    id.push_back(kSetupIdAlphabet[byte[0] % kAlphabetSize]);
  }
  return id;
}

std::string compute_setup_hash(std::string_view setup_id, std::string_view device_id) {
  std::string input;
  input.reserve(setup_id.size() + device_id.size());
  input.append(setup_id);
  for (char c : device_id) input.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  std::size_t digest_len = 0;
  if (EVP_Q_digest(nullptr, "SHA512", nullptr, input.data(), input.size(), digest.data(), &digest_len) != 1 ||
      digest_len != 64) {
    common::stop_process("SHA-512 is not available from OpenSSL");
  }
  // Four bytes encode to six characters and two padding characters, plus
  // the terminating NUL that EVP_EncodeBlock writes.
  std::array<unsigned char, 9> text{};
  EVP_EncodeBlock(text.data(), digest.data(), 4);
  return std::string(reinterpret_cast<const char*>(text.data()), 8);
}

std::uint64_t setup_payload_number(const SetupPayload& p) noexcept {
  std::uint64_t n = 0;
  n |= static_cast<std::uint64_t>(p.version & 0x7u) << 43;
  n |= static_cast<std::uint64_t>(p.reserved & 0xFu) << 39;
  n |= static_cast<std::uint64_t>(p.category) << 31;
  n |= static_cast<std::uint64_t>(p.flags & 0xFu) << 27;
  n |= p.setup_code & 0x7FFF'FFFFu;
  return n;
}

std::string gen_homekit_setup_uri(const SetupPayload& payload) {
  constexpr std::string_view kScheme = "X-HM://";
  constexpr std::size_t kDigits = 9;
  // Every payload number is below 2^46 (bits 0-45), and nine base-36 digits
  // reach 36^9 - 1.
  static_assert(101'559'956'668'416ULL /* 36^9 */ > (1ULL << 46));
  std::string uri;
  uri.reserve(kScheme.size() + kDigits + payload.setup_id.size());
  uri.append(kScheme);
  uri.append(kDigits, '0');
  std::uint64_t n = setup_payload_number(payload);
  for (std::size_t i = 0; i < kDigits; ++i) {
    uri[kScheme.size() + kDigits - 1 - i] = kSetupIdAlphabet[n % 36];
    n /= 36;
  }
  uri.append(payload.setup_id);
  return uri;
}

}  // namespace qarno::hap::types::setup
