/*
 * Unit tests for the Mi Home id helpers, OAuth redirect parsing and form decoding, checked against
 * fixed expected strings and, for random values, against regular expressions. The random-bits
 * helper takes its byte source as a parameter, so fixed and failing sources make its output
 * deterministic.
 */
#include "integration/qarno-mijia/src/service/oauth_redirect.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "integration/qarno-mijia/src/utils/home_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

namespace qarno::mijia {
namespace {

using ::testing::HasSubstr;

TEST(IdHelpers, KnownVectors) {
  // The pairs ("a","bc") and ("ab","c") give the same value, so for these inputs the id depends
  // only on the joined text; each result is 32 lowercase hex characters.
  EXPECT_EQ(utils::crypto::generate_uuid("a", "bc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(utils::crypto::generate_uuid("ab", "c"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(utils::crypto::generate_uuid("", ""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(utils::crypto::sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(utils::crypto::sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(utils::home_util::calc_group_id("12", "34"), "bfc38949ecc7b480");
  // The group id is the first 16 hex characters of the SHA-1 of the first id, "central_service"
  // and the second id joined in that order.
  EXPECT_EQ(utils::home_util::calc_group_id("12", "34"), utils::crypto::sha1("12central_service34").substr(0, 16));
}

TEST(IdHelpers, RandBitsReadsLittleEndianWithoutLeadingZeros) {
  // Builds a byte source that fills the requested span from the eight given bytes and reports
  // success.
  auto fixed = [](std::array<unsigned char, 8> bytes) {
    return [bytes](std::span<unsigned char> out) {
      std::memcpy(out.data(), bytes.data(), out.size());
      return true;
    };
  };
  EXPECT_EQ(utils::crypto::ring_randbits_64(fixed({0, 0, 0, 0, 0, 0, 0, 0})).value(), "0");
  EXPECT_EQ(utils::crypto::ring_randbits_64(fixed({1, 0, 0, 0, 0, 0, 0, 0})).value(), "1");
  // The bytes are read little-endian: byte 1 set to 1 gives 1 × 256 = 256, and all 0xff gives 2^64
  // − 1.
  EXPECT_EQ(utils::crypto::ring_randbits_64(fixed({0, 1, 0, 0, 0, 0, 0, 0})).value(), "256");
  EXPECT_EQ(utils::crypto::ring_randbits_64(fixed({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})).value(),
            "18446744073709551615");
  // A source that reports failure makes the result an error of kind CryptoError instead of a
  // number.
  auto failing = utils::crypto::ring_randbits_64([](std::span<unsigned char>) { return false; });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().kind(), MIoTError::Kind::CryptoError);

  // Plain decimal with no leading zero except "0" itself and at most 20 digits, which is enough
  // for 2^64 − 1; fifty draws from the default source are checked.
  const std::regex digits("^(0|[1-9][0-9]{0,19})$");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(utils::crypto::ring_randbits_64().value(), digits));
}

TEST(IdHelpers, OAuthDeviceIdAndStateHaveTheirShape) {
  // The device id is "ha." followed by the 32-hex id of a random number and "cn"; the state is the
  // SHA-1 of "d=" plus that id.
  const auto device_id = "ha." + utils::crypto::generate_uuid(utils::crypto::ring_randbits_64().value(), "cn");
  const auto state = utils::crypto::sha1("d=" + device_id);
  EXPECT_TRUE(std::regex_match(device_id, std::regex("^ha\\.[0-9a-f]{32}$"))) << device_id;
  EXPECT_TRUE(std::regex_match(state, std::regex("^[0-9a-f]{40}$"))) << state;
}

// When code is null, the case must fail with kind ApiError, and state then holds the exact
// expected error text.
struct RedirectCase {
  const char* url;
  const char* code;   // nullptr: fails
  const char* state;  // with `code` null: the expected message (prefix)
};

TEST(ParseOAuthRedirectUrl, Cases) {
  // The cases show the last repeated code winning, a fragment ignored, percent escapes and +
  // decoded, malformed escapes kept as written, surrounding whitespace trimmed, scheme and host
  // case accepted, and relative or malformed URLs failing with the parser's reason.
  const RedirectCase cases[] = {
      {"http://qarno.local:8123/api/mijia/auth?code=C1&state=S1", "C1", "S1"},
      {"http://h/p?code=a&code=b&state=s", "b", "s"},
      {"http://h/p?code=&state=s", "", "s"},
      {"http://h/p?code=a%20b%2Bc+d&state=%E4%B8%AD", "a b+c d", "中"},
      {"http://h/p?state=s&x=1&code=c#code=frag", "c", "s"},
      {"http://h/p?code=%zz&state=%", "%zz", "%"},
      {"  http://h/p?code=c&state=s\n", "c", "s"},
      {"HTTPS://H:443/?code=c&state=s", "c", "s"},
      {"http://[::1]:8123/?code=c&state=s", "c", "s"},
      {"custom:opaque?code=c&state=s", "c", "s"},
      {"http://h/p?state=s", nullptr, "URL 中未找到 code 参数"},
      {"http://h/p", nullptr, "URL 中未找到 code 参数"},
      {"http://h/p?code=c", nullptr, "URL 中未找到 state 参数"},
      {"http://h/p?code=c#state=s", nullptr, "URL 中未找到 state 参数"},
      {"code=c&state=s", nullptr, "URL 解析失败: relative URL without a base"},
      {"/api/mijia/auth?code=c&state=s", nullptr, "URL 解析失败: relative URL without a base"},
      {"?code=c&state=s", nullptr, "URL 解析失败: relative URL without a base"},
      {"", nullptr, "URL 解析失败: relative URL without a base"},
      {"http://?code=c&state=s", nullptr, "URL 解析失败: empty host"},
      {"http://h:99999/?code=c&state=s", nullptr, "URL 解析失败: invalid port number"},
      {"http://h:8a/?code=c&state=s", nullptr, "URL 解析失败: invalid port number"},
      {"http://[::g]/?code=c&state=s", nullptr, "URL 解析失败: invalid IPv6 address"},
      {"http://1.2.3.999/?code=c&state=s", nullptr, "URL 解析失败: invalid IPv4 address"},
      {"http://a b/?code=c&state=s", nullptr, "URL 解析失败: invalid domain character"},
  };
  for (const auto& c : cases) {
    auto r = service::parse_oauth_redirect_url(c.url);
    if (c.code != nullptr) {
      // ASSERT inside the loop ends the whole test at the first case that fails, so the cases
      // after it go unchecked.
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().to_string();
      EXPECT_EQ(r->code, c.code) << c.url;
      EXPECT_EQ(r->state, c.state) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().kind(), MIoTError::Kind::ApiError) << c.url;
      EXPECT_EQ(r.error().text(), c.state) << c.url;
    }
  }
}

TEST(ParseFormUrlencoded, InvalidUtf8BecomesReplacementCharacter) {
  // The empty segment between && is skipped, a segment without = becomes a key with an empty
  // value, and a leading = gives an empty key; %FF is not valid UTF-8, so it decodes to U+FFFD (EF
  // BF BD).
  auto pairs = service::parse_form_urlencoded("a=%FF&&b&=v");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "\xEF\xBF\xBD"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"", "v"}));
}

}  // namespace
}  // namespace qarno::mijia
