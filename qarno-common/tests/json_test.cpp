/*
 * Checks json_equal, which compares Json values by kind as well as by value. It also checks a few
 * helpers: json_read::parse on duplicate keys and malformed text, the output form of dump_compact,
 * and the range of json_i64. The equality cases run in both argument orders to check symmetry.
 */
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/json_read.hpp"

#include <gtest/gtest.h>

namespace qarno::common {
namespace {

struct EqualCase {
  const char* a;
  const char* b;
  bool equal;
};

class JsonEqualTest : public ::testing::TestWithParam<EqualCase> {};

TEST_P(JsonEqualTest, ComparesByKind) {
  const auto& c = GetParam();
  EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(json_equal(Json::parse(c.b), Json::parse(c.a)), c.equal) << "symmetric";
}

// Integer and float never compare equal even with the same value (1 vs 1.0), -1 and the largest
// unsigned value differ, and object member order does not matter.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEqualTest,
    ::testing::Values(EqualCase{"1", "1.0", false}, EqualCase{"1", "1", true},
                      EqualCase{"-1", "18446744073709551615", false},
                      EqualCase{"1.5", "1.5", true}, EqualCase{"true", "1", false},
                      EqualCase{"null", "null", true}, EqualCase{"\"1\"", "1", false},
                      EqualCase{"[1,2]", "[1,2.0]", false}, EqualCase{"[1,2]", "[1,2]", true},
                      EqualCase{R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
                      EqualCase{R"({"a":1})", R"({"a":1,"b":2})", false},
                      EqualCase{R"({"a":1})", R"({"b":1})", false}));

TEST(JsonEqual, SignedAndUnsignedOfSameValueAreEqual) {
  // Signed and unsigned integers count as one kind here: 370 built in code is signed, the parsed
  // 370 is unsigned, and they must compare equal.
  Json built = 370;  // code builds a signed integer
  Json parsed = Json::parse("370");  // the parser yields unsigned
  ASSERT_TRUE(parsed.is_number_unsigned());
  EXPECT_TRUE(json_equal(built, parsed));
}

TEST(ParseJson, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_FALSE(json_read::parse(R"({"a":1,"a":2})").has_value());
  auto nested = json_read::parse(R"({"x":{"k":1,"k":1}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message.find("duplicate key \"k\""), std::string::npos);
  // The same key in sibling objects is fine.
  auto ok = json_read::parse(R"([{"k":1},{"k":2}])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[1]["k"], 2);
}

TEST(ParseJson, RefusesMalformedAndTrailingText) {
  // Each text fails for its own reason: empty, unterminated, trailing text, trailing comma,
  // truncated literal and missing colon.
  for (const char* bad : {"", "{", "{\"a\":1}x", "[1,]", "nul", "{\"a\" 1}"}) {
    EXPECT_FALSE(json_read::parse(bad).has_value()) << bad;
  }
  auto v = json_read::parse(" {\"a\":[1,2.5,\"x\",null]} ");
  ASSERT_TRUE(v.has_value());
  // 2.5 must stay a float.
  EXPECT_TRUE((*v)["a"][1].is_number_float());
}

TEST(DumpCompact, WritesRawUtf8WithoutBlanks) {
  Json v = {{"name", "客厅"}, {"n", 1}};
  // Keys come out sorted, n before name, with no blanks, and the non-ASCII text is written as raw
  // UTF-8 rather than escaped.
  EXPECT_EQ(dump_compact(v), "{\"n\":1,\"name\":\"客厅\"}");
}

}  // namespace
}  // namespace qarno::common

namespace qarno::common {
namespace {

// json_i64 returns a value only for integers within signed 64 bits: 9223372036854775808 is one
// past INT64_MAX and is refused, as are 1.0, booleans, strings and null.
TEST(JsonI64, IntegersWithinSigned64BitsOnly) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"370", 370},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"true", std::nullopt},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(json_i64(Json::parse(text)), want) << text;
}

}  // namespace
}  // namespace qarno::common
