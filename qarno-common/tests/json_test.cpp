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
  for (const char* bad : {"", "{", "{\"a\":1}x", "[1,]", "nul", "{\"a\" 1}"}) {
    EXPECT_FALSE(json_read::parse(bad).has_value()) << bad;
  }
  auto v = json_read::parse(" {\"a\":[1,2.5,\"x\",null]} ");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["a"][1].is_number_float());
}

TEST(DumpCompact, WritesRawUtf8WithoutBlanks) {
  Json v = {{"name", "客厅"}, {"n", 1}};
  EXPECT_EQ(dump_compact(v), "{\"n\":1,\"name\":\"客厅\"}");
}

// The writers give nlohmann's own text (raw UTF-8, invalid UTF-8 replaced)
// for every kind of value, compact and indented, whatever path they take.
TEST(DumpCompact, WritesWhatTheLibrarySerializerWrites) {
  const std::string control = std::string("nul\0 us\x1f del\x7f ", 13) + "\b\f\n\r\t \"q\" \\ /";
  Json nested = Json::object();
  nested["list"] = Json::array({1, -2, 3.25, -0.0, 1e300, 18446744073709551615ull, true, nullptr, "x"});
  nested["empty"] = {{"o", Json::object()}, {"a", Json::array()}};
  nested[control] = control;
  nested["bad \xff key"] = "bad \xc3\x28 value \xed\xa0\x80 end \xf4\x90\x80\x80";
  nested["utf8"] = "客厅 \xf0\x9f\x92\xa1 é";
  nested["long"] = std::string(10000, 'a') + "\"" + std::string(100, 'b');
  const Json cases[] = {Json(), Json(true), Json(42), Json("plain"), Json(control), Json::object(), Json::array(),
                        nested, Json::array({nested, Json::array({Json::object()})})};
  const auto replace = Json::error_handler_t::replace;
  for (const auto& v : cases) {
    EXPECT_EQ(dump_compact(v), v.dump(-1, ' ', false, replace));
    EXPECT_EQ(dump_indented(v), v.dump(2, ' ', false, replace));
    OrderedJson ordered = OrderedJson::parse(v.dump(-1, ' ', false, replace));
    if (ordered.is_object()) ordered["z first"] = 1;  // keeps insertion order, not key order
    EXPECT_EQ(dump_compact(ordered), ordered.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    std::string appended = "prefix ";
    dump_compact_into(v, appended);
    EXPECT_EQ(appended, "prefix " + v.dump(-1, ' ', false, replace));
  }
}

}  // namespace
}  // namespace qarno::common

namespace qarno::common {
namespace {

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
