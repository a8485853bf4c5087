#pragma once
// The miIO packet: a 32-byte header (big-endian) and the encrypted payload.
//
//   0  magic 0x2131     2  length (header included)   4  reserved
//   8  device id       12  stamp                      16  checksum (16 bytes)
//  32  payload (length - 32 bytes; empty in a handshake packet)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace qarno::mijia::lan::proto::message {

inline constexpr std::size_t kHeaderLength = 32;
inline constexpr std::uint16_t kMagic = 0x2131;

using Token = std::array<unsigned char, 16>;

struct Message {
  std::uint16_t magic = kMagic;
  std::uint16_t length = kHeaderLength;
  std::uint32_t reserved = 0;
  std::uint32_t did = 0;
  std::uint32_t stamp = 0;
  std::array<unsigned char, 16> checksum{};
  std::vector<unsigned char> payload;

  // A header with the payload of bytes 32 up to the length field; anything
  // after that is ignored. Fewer than 32 bytes, or a length field below 32
  // or beyond the bytes given, is refused with a description. The magic is
  // not checked.
  static tl::expected<Message, std::string> parse(std::span<const unsigned char> bytes);
  // Header and payload as they go on the wire (the length field as held).
  std::vector<unsigned char> pack_to_vec() const;
  // MD5 over the packet with `token` in the checksum field.
  std::array<unsigned char, 16> compute_checksum(const Token& token) const;
  // Stores `compute_checksum(token)` in the checksum field.
  void checksum_with(const Token& token) { checksum = compute_checksum(token); }
  // Whether the checksum field holds `compute_checksum(token)` (constant
  // time).
  bool checksum_matches(const Token& token) const;
};

}  // namespace qarno::mijia::lan::proto::message
