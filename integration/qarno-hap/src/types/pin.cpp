/*
 * Holds and checks an eight-digit setup code. Both factories, from_str for text and random for
 * fresh codes, reject the codes that is_refused_code lists before calling the private constructor.
 * digit_string and to_string only format the stored digits, and the dashed form is built from the
 * plain one.
 */
#include "integration/qarno-hap/src/types/pin.hpp"

#include <algorithm>

namespace qarno::hap::types::pin {

bool is_refused_code(const Pin::Digits& d) {
  // Covers the ten codes of eight equal digits, 00000000 through 99999999.
  if (std::all_of(d.begin(), d.end(), [&](std::uint8_t x) { return x == d[0]; })) return true;
  constexpr Pin::Digits kAscending = {1, 2, 3, 4, 5, 6, 7, 8};
  constexpr Pin::Digits kDescending = {8, 7, 6, 5, 4, 3, 2, 1};
  return d == kAscending || d == kDescending;
}

tl::expected<Pin, HapError> Pin::from_str(std::string_view text) {
  if (text.size() != 8) return tl::unexpected(HapError::invalid_pin());
  Digits digits{};
  for (std::size_t i = 0; i < 8; ++i) {
    // A non-digit such as "1234567a" fails here as InvalidPin. A well-formed but trivial
    // "11111111" passes this loop and is refused at the next check as PinTooEasy.
    if (text[i] < '0' || text[i] > '9') return tl::unexpected(HapError::invalid_pin());
    digits[i] = static_cast<std::uint8_t>(text[i] - '0');
  }
  if (is_refused_code(digits)) return tl::unexpected(HapError::pin_too_easy());
  return Pin(digits);
}

Pin Pin::random(const types::setup::RandomFill& fill) {
  Digits digits{};
  do {
    for (auto& digit : digits) {
      // 250 is the largest multiple of 10 that fits a byte: bytes at or
      // above it would favour the low digits.
      std::array<std::uint8_t, 1> byte{};
      // Bytes 250 to 255 are discarded and drawn again, one byte at a time.
      do fill(byte);
      while (byte[0] >= 250);
      // For example, byte 137 gives digit 7; each digit 0 to 9 comes from exactly 25 accepted byte
      // values.
      digit = static_cast<std::uint8_t>(byte[0] % 10);
    }
  } while (is_refused_code(digits));
  return Pin(digits);
}

std::string Pin::digit_string() const {
  std::string out;
  for (auto d : digits_) out.push_back(static_cast<char>('0' + d));
  return out;
}

std::string Pin::to_string() const {
  const std::string d = digit_string();
  // For example, "12345670" becomes "123-45-670".
  return d.substr(0, 3) + "-" + d.substr(3, 2) + "-" + d.substr(5, 3);
}

}  // namespace qarno::hap::types::pin
