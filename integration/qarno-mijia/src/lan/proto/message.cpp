/*
 * Reads and writes the 32-byte big-endian miIO header laid out in message.hpp, and computes its
 * MD5 checksum. `parse` checks the size and the length field before it copies any field, then
 * copies the payload up to that length. `pack_to_vec` writes the same fields back in the same
 * order. `compute_checksum` packs a copy with the token in the checksum field and digests it, and
 * `checksum_matches` compares that digest with the stored field.
 */
#include "integration/qarno-mijia/src/lan/proto/message.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

namespace qarno::mijia::lan::proto::message {

namespace {

// Big-endian: the bytes 0x21 0x31 give 0x2131.
std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
// The writers append the most significant byte first, so `read16`/`read32` read back exactly what
// they wrote.
void put16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}
void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

}  // namespace

tl::expected<Message, std::string> Message::parse(std::span<const unsigned char> bytes) {
  if (bytes.size() < kHeaderLength)
    return tl::unexpected("packet of " + std::to_string(bytes.size()) + " bytes is shorter than its header");
  Message m;
  m.magic = read16(bytes.data());
  m.length = read16(bytes.data() + 2);
  // Both bounds matter: at least 32 keeps the payload range from running backwards, and at most
  // the received size keeps it inside the span. For 40 bytes with a length of 36, the payload is
  // bytes 32..35 and the last 4 are ignored.
  if (m.length < kHeaderLength || m.length > bytes.size())
    return tl::unexpected("length field " + std::to_string(m.length) + " does not fit the " +
                          std::to_string(bytes.size()) + " bytes received");
  m.reserved = read32(bytes.data() + 4);
  m.did = read32(bytes.data() + 8);
  m.stamp = read32(bytes.data() + 12);
  // Bytes 16..31 are safe to copy because the size was checked against 32 above.
  std::copy(bytes.begin() + 16, bytes.begin() + 32, m.checksum.begin());
  m.payload.assign(bytes.begin() + kHeaderLength, bytes.begin() + m.length);
  return m;
}

std::vector<unsigned char> Message::pack_to_vec() const {
  std::vector<unsigned char> out;
  out.reserve(kHeaderLength + payload.size());
  put16(out, magic);
  // The length is written as held; it is never recomputed from `payload.size()`.
  put16(out, length);
  put32(out, reserved);
  put32(out, did);
  put32(out, stamp);
  out.insert(out.end(), checksum.begin(), checksum.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::array<unsigned char, 16> Message::compute_checksum(const Token& token) const {
  // The digest is taken over a copy, so this object's own checksum field stays as it was and the
  // method can stay const.
  Message copy = *this;
  copy.checksum = token;
  const auto bytes = copy.pack_to_vec();
  std::array<unsigned char, 16> digest{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_md5(), nullptr);
  return digest;
}

bool Message::checksum_matches(const Token& token) const {
  const auto expected = compute_checksum(token);
  // `CRYPTO_memcmp` takes the same time wherever the bytes first differ.
  return CRYPTO_memcmp(expected.data(), checksum.data(), checksum.size()) == 0;
}

}  // namespace qarno::mijia::lan::proto::message
