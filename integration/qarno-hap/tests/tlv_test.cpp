/*
 * Checks the TLV8 codec in both directions. Encoding is checked for fixed-width items, the type
 * code of each kind, splitting of long values into 255-byte chunks, and keeping list order.
 * Decoding is checked for joining chunks, replacing repeated types, and refusing truncated bodies
 * with a specific DecodeError. A last test pins the numeric error codes and how other failures map
 * to them. filled, headers_of and as_hex_map turn encoded bodies and decoded maps into values that
 * are easy to compare.
 */
#include "integration/qarno-hap/src/codec/tlv.hpp"
#include "integration/qarno-hap/tests/test_util.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qarno::hap::codec::tlv {
namespace {

using test::from_hex;
using test::to_hex;

// Byte i is seed + 7*i mod 256, so seed 1 gives 01 08 0f …, a pattern in which a lost or reordered
// chunk shows up.
Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The item headers (type, length) of an encoded body, values skipped.
std::vector<std::pair<int, int>> headers_of(const Bytes& body) {
  std::vector<std::pair<int, int>> out;
  // Each step skips the 2-byte header plus the item's length. The walk stops when fewer than two
  // bytes remain, which assumes a well-formed body.
  for (std::size_t i = 0; i + 1 < body.size(); i += 2 + body[i + 1]) out.emplace_back(body[i], body[i + 1]);
  return out;
}

std::map<int, std::string> as_hex_map(const TlvMap& m) {
  std::map<int, std::string> out;
  for (const auto& [t, v] : m) out[t] = to_hex(v);
  return out;
}

TEST(Tlv8Encode, FixedWidthItemsAndSeparator) {
  struct Case {
    Value value;
    const char* want;
  };
  // Flags are 4 bytes and retry delays 2 bytes, both little-endian, so 0xA1B2C3D4 becomes
  // d4c3b2a1. State, method, error and permissions are each one byte.
  Case cases[] = {
      {Value::separator(), "ff0100"},
      {Value::flags(1), "130401000000"},
      {Value::flags(0xA1B2C3D4), "1304d4c3b2a1"},
      {Value::retry_delay(0x1234), "08023412"},
      {Value::retry_delay(0x7123456), "08025634"},  // only the low 16 bits travel
      {Value::state(2), "060102"},
      {Value::method(0), "000100"},
      {Value::error(Error::Authentication), "070102"},
      {Value::error(Error::Busy), "070107"},
      {Value::permissions(1), "0b0101"},
      {Value::salt({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), "02100102030405060708090a0b0c0d0e0f10"},
      {Value::identifier(test::bytes_of("AB")), "01024142"},
      {Value::fragment_last({}), "0d00"},
  };
  for (auto& c : cases) {
    std::vector<Value> list;
    // encode takes the list by value, and cases is non-const so that each Value can be moved out.
    list.push_back(std::move(c.value));
    EXPECT_EQ(to_hex(encode(std::move(list))), c.want);
  }
}

TEST(Tlv8Encode, TypeCodesOfEveryKind) {
  using K = Value::Kind;
  const std::pair<K, int> cases[] = {
      {K::Method, 0x00},        {K::Identifier, 0x01},   {K::Salt, 0x02},         {K::PublicKey, 0x03},
      {K::Proof, 0x04},         {K::EncryptedData, 0x05}, {K::State, 0x06},       {K::Error, 0x07},
      {K::RetryDelay, 0x08},    {K::Certificate, 0x09},  {K::Signature, 0x0A},    {K::Permissions, 0x0B},
      {K::FragmentData, 0x0C},  {K::FragmentLast, 0x0D}, {K::Flags, 0x13},        {K::Separator, 0xFF},
  };
  for (const auto& [kind, code] : cases) EXPECT_EQ(Value::type_code(kind), code);
}

TEST(Tlv8Encode, LongValuesAreFragmentedAt255) {
  // A value of length n becomes ceil(n/255) items, and at least one: 384 gives 255 + 129, and an
  // empty value still gives one empty item.
  const std::pair<std::size_t, std::vector<std::pair<int, int>>> cases[] = {
      {0, {{3, 0}}},
      {1, {{3, 1}}},
      {255, {{3, 255}}},
      {256, {{3, 255}, {3, 1}}},
      {384, {{3, 255}, {3, 129}}},
      {510, {{3, 255}, {3, 255}}},
      {511, {{3, 255}, {3, 255}, {3, 1}}},
  };
  for (const auto& [len, want] : cases) {
    const Bytes value = filled(len, 1);
    const Bytes body = encode({{3, value}});
    EXPECT_EQ(headers_of(body), want) << len;
    // Each chunk adds a 2-byte header, so 511 bytes encode to 511 + 3*2 = 517.
    EXPECT_EQ(body.size(), len + 2 * want.size()) << len;
    // The round trip checks that the decoder joins the chunks back into the original value.
    auto back = decode(body);
    ASSERT_TRUE(back.has_value()) << len;
    ASSERT_NE(back->get(3), nullptr);
    EXPECT_EQ(*back->get(3), value) << len;
  }
}

TEST(Tlv8Encode, PairingReplyKeepsListOrder) {
  const Bytes b = filled(384, 9);
  std::vector<Value> items;
  items.push_back(Value::state(2));
  items.push_back(Value::public_key(b));
  items.push_back(Value::salt({}));
  const Bytes body = encode(std::move(items));
  // The {2, 16} header shows that salt({}) still yields a 16-byte item.
  EXPECT_EQ(headers_of(body), (std::vector<std::pair<int, int>>{{6, 1}, {3, 255}, {3, 129}, {2, 16}}));
}

TEST(Tlv8Decode, Vectors) {
  const std::string f255 = to_hex(filled(255, 3));
  const std::string f129 = to_hex(filled(129, 5));
  const std::string f64 = to_hex(filled(64, 7));
  struct Case {
    std::string body;
    std::map<int, std::string> want;
  };
  // A following item of the same type is appended only after a 255-byte item. Otherwise it
  // replaces the earlier one. An empty continuation such as "0300" after f255 adds nothing.
  const Case cases[] = {
      {"", {}},
      {"0600", {{6, ""}}},
      {"060101060103", {{6, "03"}}},  // a later item of the same type wins
      {"03ff" + f255 + "0381" + f129 + "0440" + f64, {{3, f255 + f129}, {4, f64}}},
      {"03ff" + f255 + "0440" + f64, {{3, f255}, {4, f64}}},
      {"03ff" + f255, {{3, f255}}},
      {"03ff" + f255 + "0300", {{3, f255}}},
      // Items shorter than 255 are not joined: the later one replaces.
      {"03026161030162", {{3, "62"}}},
      // Repeated identifiers split by separators: one value per type is kept.
      {"01016aff010001016b", {{1, "6b"}, {0xff, "00"}}},
      {"ff00", {{0xff, ""}}},
      {"0601010101410201ff", {{6, "01"}, {1, "41"}, {2, "ff"}}},
  };
  for (const auto& c : cases) {
    auto m = decode(from_hex(c.body));
    // ASSERT stops the test here, because *m would be invalid on failure.
    ASSERT_TRUE(m.has_value()) << c.body;
    EXPECT_EQ(as_hex_map(*m), c.want) << c.body;
  }
}

TEST(Tlv8Decode, MalformedBodiesAreRefused) {
  // TruncatedHeader means a type byte has no length byte after it. TruncatedValue means the
  // declared length runs past the end, as in "060201", which declares 2 bytes but has 1.
  const std::pair<std::string, DecodeError> cases[] = {
      {"06", DecodeError::TruncatedHeader},
      {"06010106", DecodeError::TruncatedHeader},
      {"0602", DecodeError::TruncatedValue},
      {"060201", DecodeError::TruncatedValue},
      {"03ff" + to_hex(filled(254, 1)), DecodeError::TruncatedValue},
      {"03ff" + to_hex(filled(255, 1)) + "03", DecodeError::TruncatedHeader},
  };
  for (const auto& [body, want] : cases) {
    auto m = decode(from_hex(body));
    // m.error() is read only after confirming that decoding failed.
    ASSERT_FALSE(m.has_value()) << body;
    EXPECT_EQ(m.error(), want) << body;
  }
}

TEST(Tlv8, ErrorCodesAndConversions) {
  EXPECT_EQ(static_cast<int>(Error::Unknown), 1);
  EXPECT_EQ(static_cast<int>(Error::MaxTries), 5);
  EXPECT_EQ(debug_name(Error::MaxPeers), "MaxPeers");
  // Crypto failures map to Authentication, while storage, decode and unnamed errors map to
  // Unknown.
  EXPECT_EQ(to_tlv_error(HapError::storage()), Error::Unknown);
  EXPECT_EQ(to_tlv_error(crypto::CryptoError::Aead), Error::Authentication);
  EXPECT_EQ(to_tlv_error(crypto::CryptoError::SrpIllegalParameter), Error::Authentication);
  EXPECT_EQ(to_tlv_error(crypto::CryptoError::SignatureMismatch), Error::Authentication);
  EXPECT_EQ(to_tlv_error(DecodeError::TruncatedValue), Error::Unknown);
  EXPECT_EQ(unknown_error("Utf8Error"), Error::Unknown);
}

}  // namespace
}  // namespace qarno::hap::codec::tlv
