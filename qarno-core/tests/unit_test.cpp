/*
 * Table-driven tests of the kelvin-to-mired and bool-to-int converters, and of CoreError's message
 * texts. check runs one Case through to or from. It demands either a result equal in both content
 * and JSON type, or a UnitConversionError whose text is "Unit conversion error: " followed by the
 * given refusal.
 */
#include "qarno-core/src/unit/bool_to_int.hpp"
#include "qarno-core/src/unit/kelvin_to_mired.hpp"

#include "qarno-common/src/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace qarno::core::unit {
namespace {

using nlohmann::json;

struct Case {
  const char* label;
  json in;
  std::optional<json> out;  // absent: refused
};

void check(const UnitConverter& conv, bool forward, const Case& c, const std::string& refusal) {
  auto r = forward ? conv.to(c.in) : conv.from(c.in);
  if (c.out) {
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().to_string();
    // Number kinds matter: 1 and 1.0, or 0 and false, are different answers.
    EXPECT_TRUE(common::json_equal(*r, *c.out)) << c.label << ": got " << r->dump();
    // json::type() tells signed, unsigned and float numbers apart, so a 370u result fails against
    // an expected json(370).
    EXPECT_EQ(r->type(), c.out->type()) << c.label;
  } else {
    ASSERT_FALSE(r.has_value()) << c.label << ": got " << r->dump();
    EXPECT_EQ(r.error().kind(), CoreError::Kind::UnitConversionError) << c.label;
    EXPECT_EQ(r.error().to_string(), "Unit conversion error: " + refusal) << c.label;
  }
}

TEST(KelvinToMired, CaseTableBothDirections) {
  const std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  // Expected values follow integer division of one million, truncated toward zero: 1000000/2700 =
  // 370.37 gives 370, but 1000000/370 = 2702.7 gives 2702, so a round trip need not return the
  // input. Results are signed even for unsigned inputs. Only non-zero integers within the i64
  // range are accepted.
  const Case cases[] = {
      {"2700", json(2700u), json(370)},
      {"370 is not 2700", json(370u), json(2702)},
      {"6500", json(6500u), json(153)},
      {"1", json(1u), json(1000000)},
      {"above a million", json(1000001u), json(0)},
      {"negative", json(-2700), json(-370)},
      {"signed positive", json(std::int64_t{2700}), json(370)},
      {"i64 max", json(static_cast<std::uint64_t>(i64max)), json(0)},
      {"i64 min", json(std::numeric_limits<std::int64_t>::min()), json(0)},
      {"zero", json(0u), std::nullopt},
      {"float", json(2700.0), std::nullopt},
      {"string", json("2700"), std::nullopt},
      {"u64 max", json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {"just above i64", json(static_cast<std::uint64_t>(i64max) + 1), std::nullopt},
      {"bool", json(true), std::nullopt},
      {"null", json(nullptr), std::nullopt},
      {"array", json::array({2700}), std::nullopt},
  };
  KelvinToMiredConvertor conv;
  // The same table runs both ways, since the expected mapping is identical in each direction.
  for (const auto& c : cases) {
    check(conv, true, c, "Invalid value");
    check(conv, false, c, "Invalid value");
  }
}

// json::parse yields unsigned for 2700, signed for -2700 and float for 2700.0, matching the kinds
// of the built cases.
TEST(KelvinToMired, ParsedNumbersBehaveLikeBuiltOnes) {
  KelvinToMiredConvertor conv;
  EXPECT_EQ(conv.to(json::parse("2700"))->get<std::int64_t>(), 370);
  EXPECT_EQ(conv.to(json::parse("-2700"))->get<std::int64_t>(), -370);
  EXPECT_FALSE(conv.to(json::parse("2700.0")));
  EXPECT_FALSE(conv.to(json::parse("18446744073709551615")));
}

TEST(BoolToInt, ToTable) {
  const Case cases[] = {
      {"true", json(true), json(1u)},
      {"false", json(false), json(0u)},
      {"one", json(1u), std::nullopt},
      {"string", json("true"), std::nullopt},
      {"null", json(nullptr), std::nullopt},
  };
  BoolToIntConvertor conv;
  for (const auto& c : cases) check(conv, true, c, "BoolToIntConvertor");
}

TEST(BoolToInt, FromTable) {
  // Only integer zero, signed or unsigned, is expected to give false. Every other number, floats
  // such as 0.0 included, gives true, and non-numbers are refused.
  const Case cases[] = {
      {"zero", json(0u), json(false)},
      {"signed zero", json(std::int64_t{0}), json(false)},
      {"two", json(2u), json(true)},
      {"minus one", json(-1), json(true)},
      {"0.0", json(0.0), json(true)},
      {"0.5", json(0.5), json(true)},
      {"false", json(false), std::nullopt},
      {"true", json(true), std::nullopt},
      {"string", json("0"), std::nullopt},
      {"object", json::object(), std::nullopt},
  };
  BoolToIntConvertor conv;
  for (const auto& c : cases) check(conv, false, c, "BoolToIntConvertor");
}

// The state_not_found text has no colon after its prefix, unlike the other two.
TEST(CoreErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(CoreError::state_not_found("mijia.1.attr.2.1").to_string(), "State not found mijia.1.attr.2.1");
  EXPECT_EQ(CoreError::unit_conversion("Invalid value").to_string(), "Unit conversion error: Invalid value");
  auto io = CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.to_string(), "IO error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace qarno::core::unit
