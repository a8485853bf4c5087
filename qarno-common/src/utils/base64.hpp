#pragma once
// Strict standard Base64 (RFC 4648 alphabet with "+" and "/"): canonical "="
// padding, a length that is a multiple of four, zero unused trailing bits, no
// white space. One encoded text has exactly one accepted form.
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::common::utils::base64 {

class Base64Error {
 public:
  enum class Kind {
    InvalidLength,      // length not a multiple of four
    InvalidByte,        // a byte outside the alphabet (white space included)
    InvalidLastSymbol,  // the last symbol leaves non-zero unused bits
    InvalidPadding,     // "=" anywhere but as the last one or two symbols
  };

  Base64Error(Kind kind, std::size_t offset, std::uint8_t byte) : kind_(kind), offset_(offset), byte_(byte) {}

  Kind kind() const { return kind_; }
  // Offset of the offending byte in the input (0 for InvalidLength).
  std::size_t offset() const { return offset_; }
  std::uint8_t byte() const { return byte_; }

  // Display text, e.g. "Invalid byte 32, offset 3."
  std::string to_string() const;

  friend bool operator==(const Base64Error&, const Base64Error&) = default;

 private:
  Kind kind_;
  std::size_t offset_;
  std::uint8_t byte_;
};

// Decodes `text`; an empty text decodes to no bytes.
tl::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace qarno::common::utils::base64
