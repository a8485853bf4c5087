/*
 * Tests for base64_decode. Canonical encodings must decode to the expected bytes, and each
 * non-canonical form must fail with the expected kind and offset. Error texts are fixed, and a
 * round trip against a small reference encoder covers all byte values.
 */
#include "qarno-common/src/utils/base64.hpp"

#include <gtest/gtest.h>

namespace qarno::common::utils::base64 {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct GoodCase {
  std::string_view in;
  std::vector<std::uint8_t> out;
};

TEST(Base64Decode, DecodesCanonicalInput) {
  // "+/+/" is symbols 62, 63, 62, 63, that is 111110 111111 111110 111111, regrouped into the
  // bytes FB FF BF.
  const GoodCase cases[] = {
      {"", {}},
      {"Zg==", bytes("f")},
      {"Zm8=", bytes("fo")},
      {"Zm9v", bytes("foo")},
      {"Zm9vYg==", bytes("foob")},
      {"Zm9vYmE=", bytes("fooba")},
      {"Zm9vYmFy", bytes("foobar")},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
      {"AAAA", {0, 0, 0}},
      {"////", {0xFF, 0xFF, 0xFF}},
      {"AA==", {0}},
      {"//8=", {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

struct BadCase {
  std::string_view in;
  Base64Error::Kind kind;
  std::size_t offset;
};

TEST(Base64Decode, RefusesEveryNonCanonicalForm) {
  using K = Base64Error::Kind;
  // Length is checked before bytes: "Zm9v Zm9v" has 9 bytes and fails on length, while "Zm9\n" has
  // 4 and fails on the newline at offset 3. In "Zh==", 'h' is 33 = 100001, whose low four bits
  // 0001 are not zero.
  const BadCase cases[] = {
      {"Zg", K::InvalidLength, 0},           // padding left out
      {"Zg=", K::InvalidLength, 0},          // short padding
      {"Zm9vY", K::InvalidLength, 0},
      {"Zm9v Zm9v", K::InvalidLength, 0},    // white space changes the length...
      {"Zm9\n", K::InvalidByte, 3},          // ...or is a foreign byte
      {" Zg=", K::InvalidByte, 0},
      {"Zm9v\r\nZg==", K::InvalidLength, 0},
      {"Zm-_", K::InvalidByte, 2},           // URL-safe alphabet
      {"Zm9\x80", K::InvalidByte, 3},
      {"Zh==", K::InvalidLastSymbol, 1},     // 'h' leaves bits 0001
      {"Zm9=", K::InvalidLastSymbol, 2},     // '9' leaves bits 01
      {"Zm9vYh==", K::InvalidLastSymbol, 5},
      {"Zg=a", K::InvalidPadding, 2},
      {"=Zg=", K::InvalidPadding, 0},
      {"Z===", K::InvalidPadding, 1},
      {"====", K::InvalidPadding, 0},
      {"Zg==Zg==", K::InvalidPadding, 2},    // padding in the middle
      {std::string_view("Zm9vZg\0=", 8), K::InvalidByte, 6},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().kind(), c.kind) << c.in << ": " << r.error().to_string();
    EXPECT_EQ(r.error().offset(), c.offset) << c.in;
  }
}

TEST(Base64Decode, ErrorTexts) {
  // Length and padding texts carry no byte or offset; the byte and last-symbol texts give the
  // decimal byte value and its offset.
  EXPECT_EQ(base64_decode("Zg").error().to_string(), "Invalid input length");
  EXPECT_EQ(base64_decode("Zm9\n").error().to_string(), "Invalid byte 10, offset 3.");
  EXPECT_EQ(base64_decode("Zh==").error().to_string(), "Invalid last symbol 104, offset 1.");
  EXPECT_EQ(base64_decode("Zg=a").error().to_string(), "Invalid padding");
}

TEST(Base64Decode, EveryByteValueSurvives) {
  // All 256 byte values in each of the three positions of a group.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> raw;
  // Within each block of 256 consecutive i, i*7 takes every byte value once because 7 is odd, and
  // i/256 shifts each block by one.
  for (int i = 0; i < 256 * 3; ++i) raw.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
  // 769 bytes make 256 full groups plus one byte, which encodes as two symbols and "==".
  raw.push_back(0x42);  // leaves a two-symbol tail
  std::string enc;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, raw.size() - i);
    std::uint32_t v = std::uint32_t{raw[i]} << 16;
    if (n > 1) v |= std::uint32_t{raw[i + 1]} << 8;
    if (n > 2) v |= raw[i + 2];
    // n bytes need n+1 symbols and the rest are "=": for n = 1, symbols k = 0 and 1 are written,
    // then two "=". The shift 18-6k takes 6-bit groups from the top, and the unused low bits are
    // zero, as the decoder demands.
    for (std::size_t k = 0; k < 4; ++k) enc += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  auto r = base64_decode(enc);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, raw);
}

}  // namespace
}  // namespace qarno::common::utils::base64
