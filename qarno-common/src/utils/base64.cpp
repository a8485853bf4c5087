#include "qarno-common/src/utils/base64.hpp"

#include <array>

namespace qarno::common::utils::base64 {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidLength: return "Invalid input length";
    case Kind::InvalidByte:
      return "Invalid byte " + std::to_string(byte_) + ", offset " + std::to_string(offset_) + ".";
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte_) + ", offset " + std::to_string(offset_) + ".";
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid base64";
}

tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  std::vector<std::uint8_t> out;
  if (n == 0) return out;
  if (n % 4 != 0) return tl::unexpected(Base64Error(Base64Error::Kind::InvalidLength, 0, 0));

  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t pad = 0;
  if (at(n - 1) == '=') pad = at(n - 2) == '=' ? 2 : 1;
  const std::size_t data_len = n - pad;  // symbols carrying bits

  // Every symbol before the padding must be in the alphabet; a "=" there is
  // misplaced padding rather than a foreign byte.
  auto bad = [&](std::size_t i) {
    const auto kind = at(i) == '=' ? Base64Error::Kind::InvalidPadding : Base64Error::Kind::InvalidByte;
    return tl::unexpected(Base64Error(kind, i, at(i)));
  };

  out.reserve(n / 4 * 3 - pad);
  const std::size_t full = pad == 0 ? n : n - 4;  // quads decoded without checks on the tail
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint8_t a = kTable[at(i)], b = kTable[at(i + 1)], c = kTable[at(i + 2)], d = kTable[at(i + 3)];
    if ((a | b | c | d) & 0xC0) {  // some symbol is kInvalid
      for (std::size_t k = i; k < i + 4; ++k)
        if (kTable[at(k)] == kInvalid) return bad(k);
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (pad == 0) return out;

  const std::size_t q = n - 4;
  std::uint32_t v = 0;
  for (std::size_t k = q; k < data_len; ++k) {
    const std::uint8_t s = kTable[at(k)];
    if (s == kInvalid) return bad(k);
    v = (v << 6) | s;
  }
  const std::size_t last = data_len - 1;
  if (pad == 2) {
    // Two symbols carry 12 bits for one byte: the low 4 bits must be zero.
    if (v & 0x0F) return tl::unexpected(Base64Error(Base64Error::Kind::InvalidLastSymbol, last, at(last)));
    out.push_back(static_cast<std::uint8_t>(v >> 4));
  } else {
    // Three symbols carry 18 bits for two bytes: the low 2 bits must be zero.
    if (v & 0x03) return tl::unexpected(Base64Error(Base64Error::Kind::InvalidLastSymbol, last, at(last)));
    out.push_back(static_cast<std::uint8_t>(v >> 10));
    out.push_back(static_cast<std::uint8_t>(v >> 2));
  }
  return out;
}

}  // namespace qarno::common::utils::base64
