#pragma once
// The setup code of a bridge: eight decimal digits. Its text form
// "XXX-XX-XXX" is the password of pair-setup. A secret: never logged.

#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/types/setup.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qarno::hap::types::pin {

class Pin {
 public:
  using Digits = std::array<std::uint8_t, 8>;

  // Exactly eight ASCII digits and nothing else (no sign, no blank, no
  // dash), else `InvalidPin`; one of the codes HomeKit refuses (eight equal
  // digits, 12345678, 87654321), else `PinTooEasy`.
  static tl::expected<Pin, HapError> from_str(std::string_view text);

  // A fresh code from `fill` (the OS CSPRNG by default): each digit drawn
  // uniformly, the whole drawn again while it is a refused code.
  static Pin random(const types::setup::RandomFill& fill = types::setup::os_random_fill);

  const Digits& digits() const { return digits_; }
  // "XXX-XX-XXX".
  std::string to_string() const;
  // The eight digits without dashes.
  std::string digit_string() const;

  friend bool operator==(const Pin&, const Pin&) = default;

 private:
  explicit Pin(const Digits& digits) : digits_(digits) {}
  Digits digits_;
};

// True for the twelve codes HomeKit refuses.
bool is_refused_code(const Pin::Digits& digits);

}  // namespace qarno::hap::types::pin
