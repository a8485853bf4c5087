/*
 * Checks the text forms of the characteristic Format, Perm and Unit enums. Each value must print
 * as its wire text through as_str, parse back through its parse function, and serialize to JSON as
 * that same text. Parsing accepts only exact texts, and a refusal reports the text it found and
 * the accepted list. The round trips rely on enumerator i matching entry i of the matching k*Texts
 * array.
 */
#include "integration/qarno-hap/src/types/characteristic.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace qarno::hap::types {
namespace {

using namespace std::string_literals;

// Every text reads back as the value it was written from, and the JSON form
// is that same text.
template <class E, std::size_t N, class Parse>
void expect_round_trip(const std::array<std::string_view, N>& texts, Parse parse) {
  // The cast uses i as the enumerator's ordinal, so this passes only while each enum's declaration
  // order matches its texts array entry for entry.
  for (std::size_t i = 0; i < N; ++i) {
    const auto value = static_cast<E>(i);
    SCOPED_TRACE(std::string(texts[i]));
    EXPECT_EQ(as_str(value), texts[i]);
    auto parsed = parse(texts[i]);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, value);
    // The JSON form of a value must equal the JSON string of its text, not a number.
    EXPECT_EQ(nlohmann::json(value), nlohmann::json(std::string(texts[i])));
  }
}

TEST(CharacteristicEnums, EveryTextRoundTrips) {
  expect_round_trip<Format>(kFormatTexts, parse_format);
  expect_round_trip<Perm>(kPermTexts, parse_perm);
  expect_round_trip<Unit>(kUnitTexts, parse_unit);
}

// The wire text and the debug name can differ: Format::Int32 is written "int" but its debug_name
// is "Int32", and only "int" parses.
TEST(CharacteristicEnums, TextsAndNamesOfSelectedValues) {
  EXPECT_EQ(as_str(Format::Bool), "bool");
  EXPECT_EQ(as_str(Format::UInt8), "uint8");
  EXPECT_EQ(as_str(Format::UInt64), "uint64");
  EXPECT_EQ(as_str(Format::Int32), "int");
  EXPECT_EQ(as_str(Format::Tlv8), "tlv8");
  EXPECT_EQ(as_str(Format::Data), "data");
  EXPECT_EQ(debug_name(Format::UInt8), "UInt8");
  EXPECT_EQ(debug_name(Format::Int32), "Int32");
  EXPECT_EQ(debug_name(Format::Float), "Float");
  EXPECT_EQ(parse_format("int"), Format::Int32);

  // Virtual accessories keep permissions as these codes.
  EXPECT_EQ(static_cast<int>(Perm::PairedRead), 0);
  // PairedRead, PairedWrite and Events must keep the codes 0, 1 and 2.
  EXPECT_EQ(static_cast<int>(Perm::PairedWrite), 1);
  EXPECT_EQ(static_cast<int>(Perm::Events), 2);
  EXPECT_EQ(as_str(Perm::Events), "ev");
  EXPECT_EQ(as_str(Perm::AdditionalAuthorization), "aa");
  EXPECT_EQ(as_str(Perm::TimedWrite), "tw");
  EXPECT_EQ(as_str(Perm::Hidden), "hd");
  EXPECT_EQ(as_str(Perm::WriteResponse), "wr");

  EXPECT_EQ(as_str(Unit::Celsius), "celsius");
  EXPECT_EQ(as_str(Unit::ArcDegrees), "arcdegrees");
  EXPECT_EQ(as_str(Unit::PartsPerMillion), "ppm");
  EXPECT_EQ(as_str(Unit::MicrogramsPerCubicMeter), "micrograms/m^3");
}

// Each text in `texts` must be refused with an error naming that exact text.
template <class Parse>
void expect_refused(Parse parse, std::span<const std::string_view> accepted, std::initializer_list<std::string> texts) {
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto result = parse(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().found, text);
    // The error's accepted list must be the texts array itself, with the same data pointer and
    // size, not a copy of it.
    EXPECT_EQ(result.error().expected.data(), accepted.data());
    EXPECT_EQ(result.error().expected.size(), accepted.size());
  }
}

TEST(CharacteristicEnums, RefusalsNameTheTextAndListTheAcceptedOnes) {
  // Matching is exact: debug names, other case, surrounding spaces, near spellings and a trailing
  // NUL ("bool\0"s has five characters) are all refused.
  expect_refused(parse_format, kFormatTexts,
                 {"UInt8", "Float", "Int32", "INT", "Bool", "int ", " int", "int32", "u8", "0", "", "bool\0"s});
  expect_refused(parse_perm, kPermTexts, {"PR", "Pr", "p", "pr,pw", "pr pw", "0", ""});
  expect_refused(parse_unit, kUnitTexts,
                 {"%", "\xC2\xB0" "C", "Celsius", "micrograms", "ppm ", "\xC2\xB5g/m\xC2\xB3", "micrograms/m3"});
}

// The message quotes the found text and every accepted text in backticks, in array order, so an
// empty input shows as ``.
TEST(CharacteristicEnums, UnknownVariantText) {
  EXPECT_EQ(parse_format("uint9").error().to_string(),
            "unknown variant `uint9`, expected one of `bool`, `uint8`, `uint16`, `uint32`, `uint64`, `int`, "
            "`float`, `string`, `tlv8`, `data`");
  EXPECT_EQ(parse_perm("PW").error().to_string(),
            "unknown variant `PW`, expected one of `pr`, `pw`, `ev`, `aa`, `tw`, `hd`, `wr`");
  EXPECT_EQ(parse_unit("").error().to_string(),
            "unknown variant ``, expected one of `celsius`, `fahrenheit`, `percentage`, `arcdegrees`, `lux`, "
            "`seconds`, `ppm`, `micrograms/m^3`");
}

// A list of permissions serializes in the list's own order, not in enum order.
TEST(CharacteristicEnums, PermissionListKeepsItsOrder) {
  const std::vector<Perm> perms = {Perm::Events, Perm::PairedRead, Perm::PairedWrite};
  EXPECT_EQ(nlohmann::json(perms).dump(), R"(["ev","pr","pw"])");
  nlohmann::json object = {{"format", Format::UInt8}, {"unit", Unit::Percentage}};
  EXPECT_EQ(object.dump(), R"({"format":"uint8","unit":"percentage"})");
}

}  // namespace
}  // namespace qarno::hap::types
