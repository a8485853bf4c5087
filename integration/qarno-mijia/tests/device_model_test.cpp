// The Mi Home device model: value converters, MIoT URN fields and
// specification records, mapping rules, the mapping of a specification to
// core attributes and the device entity built from them.

#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/mapper/convert.hpp"
#include "integration/qarno-mijia/src/mapper/mapper.hpp"
#include "integration/qarno-mijia/src/spec/mapping_model.hpp"
#include "integration/qarno-mijia/src/spec/types.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-core/src/unit/bool_to_int.hpp"
#include "qarno-core/src/unit/kelvin_to_mired.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace qarno::mijia {
namespace {

using core::model::attribute::AttributeAccess;
using core::model::attribute::AttributeType;
using core::model::device::DeviceType;
using core::model::service::ServiceType;
using qarno::common::json_equal;
using qarno::common::Json;

// Builds JSON numbers of an exact kind.
Json u(std::uint64_t v) { return Json(v); }
Json i(std::int64_t v) { return Json(v); }
Json f(double v) { return Json(v); }

// A prefix shows the kind of number, so a failure message tells 25 from 25.0: f(5.0) prints with
// "float", and signed and unsigned values both print with "int". Non-numbers get no prefix.
std::string show(const Json& v) {
  return std::string(v.is_number_float() ? "float " : v.is_number_integer() ? "int " : "") + v.dump();
}

struct ConvCase {
  Json input;
  std::optional<Json> output;  // none: refused
};

// to picks the direction, to() or from(). Each expected result is compared with json_equal. Each
// refusal must carry exactly "Unit conversion error: " followed by error_text. ASSERT stops the
// whole loop at the first case whose success is wrong.
void check_cases(const core::unit::UnitConverter& c, bool to, const std::vector<ConvCase>& cases,
                 const std::string& error_text) {
  for (const auto& k : cases) {
    auto r = to ? c.to(k.input) : c.from(k.input);
    if (k.output) {
      ASSERT_TRUE(r.has_value()) << (to ? "to " : "from ") << show(k.input);
      EXPECT_TRUE(json_equal(*r, *k.output)) << (to ? "to " : "from ") << show(k.input) << " gave " << show(*r)
                                             << ", expected " << show(*k.output);
    } else {
      // The streamed message is built only when the assertion fails, that is only when r holds a
      // value, so dereferencing r there is valid.
      ASSERT_FALSE(r.has_value()) << (to ? "to " : "from ") << show(k.input) << " gave " << show(*r);
      EXPECT_EQ(r.error().to_string(), "Unit conversion error: " + error_text);
    }
  }
}

// Device fan levels 1 to 4 become 25 times the level, as unsigned numbers. A float is truncated
// first, so 1.9 gives 25 and 4.7 gives 100. Other values from 0 to 100 pass through as floats, and
// 0.5 is one of them because it truncates to 0, which is not a level. Values outside 0 to 100 and
// values that are not numbers are refused.
TEST(Converters, FanLevelRotationSpeed) {
  mapper::convert::FanLevelRotationSpeedConvert c;
  check_cases(c, true,
              {{u(1), u(25)}, {u(2), u(50)}, {u(3), u(75)}, {u(4), u(100)}, {f(1.9), u(25)}, {f(4.7), u(100)},
               {f(1.0), u(25)},  // truncation
               {u(0), f(0.0)}, {u(5), f(5.0)}, {u(60), f(60.0)}, {u(100), f(100.0)}, {f(0.5), f(0.5)},
               {f(99.9), f(99.9)},  // pass-through as floating point
               {u(101), std::nullopt}, {i(-1), std::nullopt}, {f(-0.5), std::nullopt}, {f(100.5), std::nullopt},
               {Json("3"), std::nullopt}, {Json(true), std::nullopt}, {Json(nullptr), std::nullopt}},
              "FanLevelRotationSpeed:to");
  // From a percentage back to a level: 0 to 37 gives 1, 38 to 62 gives 2, 63 to 87 gives 3 and 88
  // to 100 gives 4. 0 and 12.5 still give 1, so no level below 1 is produced. Values outside 0 to
  // 100 are refused, and so is text.
  check_cases(c, false,
              {{u(0), u(1)}, {f(0.4), u(1)}, {f(0.5), u(1)}, {u(12), u(1)}, {f(12.5), u(1)}, {u(37), u(1)},
               {f(37.5), u(2)},  // rounds half away from zero to 38
               {u(38), u(2)}, {u(62), u(2)}, {u(63), u(3)}, {u(87), u(3)}, {u(88), u(4)}, {u(100), u(4)},
               {f(100.0), u(4)}, {i(50), u(2)},
               {f(100.5), std::nullopt}, {f(-0.1), std::nullopt}, {u(101), std::nullopt}, {i(-1), std::nullopt},
               {Json("50"), std::nullopt}, {Json::array(), std::nullopt}},
              "FanLevelRotationSpeed:from");
}

TEST(Converters, HeaterCoolerState) {
  mapper::convert::HeaterCoolerStateConvert c;
  // Device states 2 and 3 both become 2, 4 becomes 0 and 5 becomes 1. A signed 5 is accepted, but
  // floats, 1, 6, -1, the largest u64 and text are refused. The error text has no direction
  // suffix, so the same text is used in both directions.
  check_cases(c, true,
              {{u(2), u(2)}, {u(3), u(2)}, {u(4), u(0)}, {u(5), u(1)}, {i(5), u(1)},
               {u(1), std::nullopt}, {u(6), std::nullopt}, {i(-1), std::nullopt}, {f(2.0), std::nullopt},
               {u(std::numeric_limits<std::uint64_t>::max()), std::nullopt}, {Json("2"), std::nullopt}},
              "HeaterCoolerStateConvert");
  // Core states 0, 1 and 2 map back to 4, 5 and 3. Core 3 has no device state.
  check_cases(c, false,
              {{u(0), u(4)}, {u(1), u(5)}, {u(2), u(3)}, {i(2), u(3)},
               {u(3), std::nullopt}, {i(-1), std::nullopt}, {f(1.0), std::nullopt}, {Json(false), std::nullopt}},
              "HeaterCoolerStateConvert");
  // The device state 2 comes back from the core as 3.
  EXPECT_TRUE(json_equal(c.from(c.to(u(3)).value()).value(), u(3)));
  // The round trip is not the identity for device state 2: 2 becomes 2, which comes back as 3.
  // Device 3 goes through 2 and returns as 3.
  EXPECT_TRUE(json_equal(c.from(c.to(u(2)).value()).value(), u(3)));
}

TEST(Converters, CurtainPositionState) {
  mapper::convert::CurtainPositionStateConvert c;
  // One table serves both directions because the mapping is its own inverse: 0 and 2 swap, 1 stays
  // 1. Integral floats such as 1.0 are still refused.
  const std::vector<ConvCase> cases = {
      {u(0), u(2)},         {u(1), u(1)},         {u(2), u(0)},         {i(2), u(0)},
      {f(1.0), std::nullopt}, {f(0.0), std::nullopt}, {i(-1), std::nullopt}, {u(3), std::nullopt},
      {Json("1"), std::nullopt}, {Json(nullptr), std::nullopt},
  };
  check_cases(c, true, cases, "CurtainPositionStateConvert:to");
  check_cases(c, false, cases, "CurtainPositionStateConvert:from");
  // Applying to and then from returns each of 0, 1 and 2 unchanged.
  for (std::uint64_t x = 0; x <= 2; ++x) EXPECT_TRUE(json_equal(c.from(c.to(u(x)).value()).value(), u(x)));
}

// SpecType::parse returns the fourth colon-separated field and needs at least four fields, where a
// trailing empty field still counts. spec_model_from_urn returns the sixth field and refuses it
// when it is empty or missing.
TEST(SpecUrn, ShortTypeAndModelPart) {
  using spec::spec_model_from_urn;
  using spec::SpecType;
  EXPECT_EQ(SpecType::parse("urn:miot-spec-v2:device:light:0000A001:yeelink-ceiling4:1"), "light");
  EXPECT_EQ(SpecType::parse("a:b:c:"), "");  // four fields, the fourth empty
  EXPECT_EQ(SpecType::parse("a:b:c"), std::nullopt);
  EXPECT_EQ(SpecType::parse(""), std::nullopt);
  EXPECT_EQ(spec_model_from_urn("urn:miot-spec-v2:device:light:0000A001:yeelink-ceiling4:1"), "yeelink-ceiling4");
  EXPECT_EQ(spec_model_from_urn("a:b:c:d:e:"), std::nullopt);
  EXPECT_EQ(spec_model_from_urn("a:b:c:d:e"), std::nullopt);
  EXPECT_EQ(spec_model_from_urn("a:b:c:d:e:m"), "m");
}

TEST(SpecRecords, RequiredAndOptionalMembers) {
  // The first property has neither unit nor value-range, and the second has both, so both members
  // are optional.
  const char* ok = R"({"type":"urn:x","description":"d","extra":1,"services":[{"iid":2,"type":"t","description":"s",
    "properties":[{"iid":1,"type":"p","description":"on","access":["read"]},
                  {"iid":2,"type":"p","description":"b","access":[],"unit":"percentage","value-range":[1,100,1]}]}]})";
  auto info = spec::SpecInfo::from_json_text(ok);
  ASSERT_TRUE(info.has_value()) << info.error();
  ASSERT_EQ(info->services.size(), 1u);
  const auto& props = info->services[0].properties;
  EXPECT_FALSE(props[0].unit.has_value());
  EXPECT_FALSE(props[0].value_range.has_value());
  EXPECT_EQ(props[1].unit, "percentage");
  ASSERT_TRUE(props[1].value_range.has_value());
  EXPECT_EQ(props[1].value_range->size(), 3u);

  // Each entry pairs a text with a substring of its error. access and description are required
  // even on properties, and an iid of 2.0 is refused with its path. For the HTML text any error
  // will do, so its substring is empty.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"type":"t","description":"d","services":[{"iid":2,"type":"t","description":"s","properties":[{"iid":1,"type":"p","description":"x"}]}]})",
       "missing field `access`"},
      {R"({"type":"t","description":"d","services":[{"iid":2,"type":"t","description":"s","properties":[{"iid":1,"type":"p","access":[]}]}]})",
       "missing field `description`"},
      {R"({"type":"t","description":"d","services":[{"iid":2.0,"type":"t","description":"s","properties":[]}]})",
       "services[0].iid"},
      {R"({"type":"t","description":"d"})", "missing field `services`"},
      {"<html>500</html>", ""},
  };
  for (const auto& [text, part] : refused) {
    auto r = spec::SpecInfo::from_json_text(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_THAT(r.error(), ::testing::HasSubstr(part)) << text;
  }
}

TEST(MappingRule, ReadsTheTomlDocument) {
  // Unknown keys are ignored both at the top level and inside device. A service may have no
  // attributes, as the fan service here shows.
  auto rule = spec::DeviceMappingModel::from_toml(R"(
other = 1
[device]
spec_type = "light"
device_type = "Lightbulb"
ignored = true
[[services]]
mi_service_spec_type = "light"
service_type = "Lightbulb"
[[services.attributes]]
mi_property_spec_type = "on"
attribute_type = "PowerState"
[[services]]
mi_service_spec_type = "fan"
service_type = "Fan"
)");
  ASSERT_TRUE(rule.has_value()) << rule.error().to_string();
  EXPECT_EQ(rule->device.spec_type, "light");
  EXPECT_EQ(rule->device.device_type, DeviceType(DeviceType::Kind::Lightbulb));
  ASSERT_EQ(rule->services.size(), 2u);
  EXPECT_EQ(rule->services[0].attributes.size(), 1u);
  EXPECT_EQ(rule->services[0].attributes[0].attribute_type, AttributeType::PowerState);
  EXPECT_TRUE(rule->services[1].attributes.empty());

  // device_type may also be a table with a Custom name. With no services table, the services list
  // decodes as empty.
  auto custom = spec::DeviceMappingModel::from_toml("[device]\nspec_type = \"x\"\ndevice_type = { Custom = \"Pump\" }\n");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->device.device_type, DeviceType::custom("Pump"));
  EXPECT_TRUE(custom->services.empty());

  // Errors name where they happened: a missing field uses "at" with the path, and a type error
  // uses "for key" with the path. The service type must be a known variant name written exactly,
  // so "fan" is refused. A syntax error reports its line.
  const std::pair<const char*, const char*> refused[] = {
      {"[device]\nspec_type = \"x\"\n", "missing field `device_type` at `device`"},
      {"services = []\n", "missing field `device`"},
      {"[device]\nspec_type = 1\ndevice_type = \"Fan\"\n", "invalid type: integer, expected a string for key `device.spec_type`"},
      {"[device]\nspec_type = \"x\"\ndevice_type = \"Toaster\"\n", "unknown variant `Toaster`"},
      {"[device]\nspec_type = \"x\"\ndevice_type = \"Fan\"\n[[services]]\nmi_service_spec_type = \"fan\"\nservice_type = \"fan\"\n",
       "for key `services[0].service_type`"},
      {"[device]\nspec_type = \"x\"\ndevice_type = \"Fan\"\n[[services]]\nmi_service_spec_type = \"fan\"\nservice_type = \"Fan\"\n"
       "[[services.attributes]]\nattribute_type = \"Active\"\n",
       "missing field `mi_property_spec_type` at `services[0].attributes[0]`"},
      {"services = 3\n[device]\nspec_type = \"x\"\ndevice_type = \"Fan\"\n",
       "invalid type: integer, expected a sequence for key `services`"},
      {"[device\n", "line 1"},
  };
  for (const auto& [text, part] : refused) {
    auto r = spec::DeviceMappingModel::from_toml(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr(part)) << text;
    // Every refusal also has a debug form that starts with the same fixed prefix.
    EXPECT_THAT(r.error().debug_string(), ::testing::StartsWith("TOML parse error { message: \""));
  }
}

// A ceiling light with a night-light service and a fan, as the specification
// service would describe it.
constexpr const char* kSpec = R"({
  "type": "urn:miot-spec-v2:device:light:0000A001:qarno-lamp1:1", "description": "Light",
  "services": [
    {"iid": 1, "type": "urn:miot-spec-v2:service:device-information:00007801:qarno-lamp1:1", "description": "info",
     "properties": [{"iid": 1, "type": "urn:miot-spec-v2:property:manufacturer:00000001:qarno-lamp1:1",
                     "description": "m", "access": ["read"]}]},
    {"iid": 2, "type": "urn:miot-spec-v2:service:light:00007802:qarno-lamp1:1", "description": "Light",
     "properties": [
       {"iid": 1, "type": "urn:miot-spec-v2:property:on:00000006:qarno-lamp1:1", "description": "Switch",
        "access": ["read", "write", "notify"]},
       {"iid": 2, "type": "urn:miot-spec-v2:property:brightness:0000000D:qarno-lamp1:1", "description": "B",
        "access": ["read", "x", "notify", "notify"], "unit": "percentage", "value-range": [1, 100, 1]},
       {"iid": 3, "type": "urn:miot-spec-v2:property:color-temperature:0000000F:qarno-lamp1:1", "description": "CT",
        "access": ["read", "write"], "unit": "kelvin", "value-range": [2700, 6500, 1]}]},
    {"iid": 3, "type": "urn:miot-spec-v2:service:light:00007802:qarno-lamp1:1", "description": "Night light",
     "properties": [
       {"iid": 1, "type": "urn:miot-spec-v2:property:on:00000006:qarno-lamp1:1", "description": "Switch",
        "access": ["read", "write"]},
       {"iid": 2, "type": "urn:miot-spec-v2:property:color-temperature:0000000F:qarno-lamp1:1", "description": "CT",
        "access": ["read"], "unit": "kelvin", "value-range": [0, 6500, 1]},
       {"iid": 3, "type": "urn:miot-spec-v2:property:color-temperature:0000000F:qarno-lamp1:1", "description": "CT",
        "access": ["read"], "unit": "kelvin", "value-range": [2700.5, 6500, 10]},
       {"iid": 4, "type": "urn:miot-spec-v2:property:color-temperature:0000000F:qarno-lamp1:1", "description": "CT",
        "access": ["read"], "unit": "kelvin"},
       {"iid": 5, "type": "urn:miot-spec-v2:property:brightness:0000000D:qarno-lamp1:1", "description": "B",
        "access": ["read"], "value-range": [0, 100]}]},
    {"iid": 4, "type": "urn:miot-spec-v2:service:fan:00007808:qarno-lamp1:1", "description": "Fan",
     "properties": [
       {"iid": 1, "type": "urn:miot-spec-v2:property:on:00000006:qarno-lamp1:1", "description": "Switch",
        "access": ["read", "write", "notify"]},
       {"iid": 2, "type": "urn:miot-spec-v2:property:fan-level:00000016:qarno-lamp1:1", "description": "Level",
        "access": ["read", "write", "notify"], "unit": "none", "value-range": [1, 4, 1]},
       {"iid": 3, "type": "urn:miot-spec-v2:property:mode:00000008:qarno-lamp1:1", "description": "Mode",
        "access": ["read", "write"]},
       {"iid": 4, "type": "short:type", "description": "no short name", "access": ["read"]}]},
    {"iid": 5, "type": "urn:miot-spec-v2:service:curtain:00007816:qarno-lamp1:1", "description": "Curtain",
     "properties": [
       {"iid": 1, "type": "urn:miot-spec-v2:property:motor-control:00000038:qarno-lamp1:1", "description": "MC",
        "access": ["write"]},
       {"iid": 2, "type": "urn:miot-spec-v2:property:status:00000007:qarno-lamp1:1", "description": "S",
        "access": ["read", "notify"]}]}]})";

// The rule has two entries for the light spec type: PowerState first, then Active. It also has a
// fan attribute "type" and a heater service. No kSpec property has "type" as its fourth field,
// because "short:type" has only two fields, and kSpec has no heater service.
constexpr const char* kRule = R"(
[device]
spec_type = "light"
device_type = "Lightbulb"

[[services]]
mi_service_spec_type = "light"
service_type = "Lightbulb"
[[services.attributes]]
mi_property_spec_type = "on"
attribute_type = "PowerState"
[[services.attributes]]
mi_property_spec_type = "brightness"
attribute_type = "Brightness"
[[services.attributes]]
mi_property_spec_type = "color-temperature"
attribute_type = "ColorTemperature"

[[services]]
mi_service_spec_type = "fan"
service_type = "Fan"
[[services.attributes]]
mi_property_spec_type = "on"
attribute_type = "Active"
[[services.attributes]]
mi_property_spec_type = "fan-level"
attribute_type = "RotationSpeed"
[[services.attributes]]
mi_property_spec_type = "mode"
attribute_type = "Active"
[[services.attributes]]
mi_property_spec_type = "type"
attribute_type = "Unknown"

[[services]]
mi_service_spec_type = "curtain"
service_type = "WindowCovering"
[[services.attributes]]
mi_property_spec_type = "status"
attribute_type = "PositionState"

[[services]]
mi_service_spec_type = "light"
service_type = "Lightbulb"
[[services.attributes]]
mi_property_spec_type = "on"
attribute_type = "Active"

[[services]]
mi_service_spec_type = "heater"
service_type = "AirConditioner"
[[services.attributes]]
mi_property_spec_type = "on"
attribute_type = "PowerState"
)";

// Conv lets expectations name the converter class an attribute holds.
enum class Conv { None, BoolToInt, KelvinToMired, FanLevel, HeaterCooler, Curtain };

// The class is found by trying dynamic_cast against each known converter. A null pointer maps to
// None, and so does a converter of any other class.
Conv conv_of(const core::unit::UnitConverter* c) {
  if (c == nullptr) return Conv::None;
  if (dynamic_cast<const core::unit::BoolToIntConvertor*>(c)) return Conv::BoolToInt;
  if (dynamic_cast<const core::unit::KelvinToMiredConvertor*>(c)) return Conv::KelvinToMired;
  if (dynamic_cast<const mapper::convert::FanLevelRotationSpeedConvert*>(c)) return Conv::FanLevel;
  if (dynamic_cast<const mapper::convert::HeaterCoolerStateConvert*>(c)) return Conv::HeaterCooler;
  if (dynamic_cast<const mapper::convert::CurtainPositionStateConvert*>(c)) return Conv::Curtain;
  return Conv::None;
}

// An empty min, max or step means that bound is expected to be absent.
struct ExpectedAttr {
  std::string iid;
  AttributeType type;
  std::vector<AttributeAccess> access;
  std::optional<Json> min, max, step;
  Conv conv;
};

// Apart from the expected values, every mapped attribute must have null extra data, a null default
// value and the State value mode.
void expect_attr(const device::MiotAttribute& a, const ExpectedAttr& e) {
  SCOPED_TRACE(e.iid);
  EXPECT_EQ(a.iid(), e.iid);
  EXPECT_EQ(a.attr_type(), e.type);
  EXPECT_EQ(a.access(), e.access);
  // Two optional values match when both are absent, or both are present and equal under
  // json_equal.
  auto same = [](const std::optional<Json>& x, const std::optional<Json>& y) {
    return x.has_value() == y.has_value() && (!x || json_equal(*x, *y));
  };
  EXPECT_TRUE(same(a.min_value(), e.min)) << (a.min_value() ? show(*a.min_value()) : "none");
  EXPECT_TRUE(same(a.max_value(), e.max)) << (a.max_value() ? show(*a.max_value()) : "none");
  EXPECT_TRUE(same(a.step_value(), e.step)) << (a.step_value() ? show(*a.step_value()) : "none");
  EXPECT_EQ(conv_of(a.unit_conv()), e.conv);
  EXPECT_TRUE(a.extra_data().is_null());
  EXPECT_TRUE(a.default_value().is_null());
  EXPECT_EQ(a.value_mode(), core::model::attribute::AttributeValueMode::State);
}

constexpr auto R = AttributeAccess::Read;
constexpr auto W = AttributeAccess::Write;
constexpr auto N = AttributeAccess::Notify;

// SetUp parses kSpec and kRule again for each test. A failed ASSERT in SetUp stops that test.
class MappedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = spec::SpecInfo::from_json_text(kSpec);
    ASSERT_TRUE(s.has_value()) << s.error();
    spec_ = std::move(*s);
    auto r = spec::DeviceMappingModel::from_toml(kRule);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    rule_ = std::move(*r);
  }
  spec::SpecInfo spec_;
  spec::DeviceMappingModel rule_{.device = {.spec_type = "", .device_type = DeviceType::Kind::Unknown}, .services = {}};
};

TEST_F(MappedDevice, AttributesFollowRuleAndSpecificationOrder) {
  // The mapping groups attributes by core service type. For each rule service, each rule attribute
  // in order matches the properties of every spec service with that short type, in spec order. Ids
  // take the form mijia.<did>.attr.<siid>.<piid>, and access lists keep the spec's order and
  // duplicates while leaving out "x".
  auto mapped = mapper::attrs_from_device_mapping(spec_, "abc", rule_);
  ASSERT_EQ(mapped.size(), 3u);  // no heater service in the specification
  // Colour temperature range 2700 to 6500 K becomes mired by taking 1000000 divided by the bound
  // with the result truncated. The upper kelvin bound gives the minimum, 1000000/6500 = 153, and
  // the lower bound gives the maximum, 1000000/2700 = 370. "on" mapped to PowerState gets no
  // converter, while "on" mapped to Active gets BoolToInt.
  const std::vector<ExpectedAttr> lights = {
      // Rule service "light": every light service's "on", then brightness, then colour temperature.
      {"mijia.abc.attr.2.1", AttributeType::PowerState, {R, W, N}, {}, {}, {}, Conv::None},
      {"mijia.abc.attr.3.1", AttributeType::PowerState, {R, W}, {}, {}, {}, Conv::None},
      {"mijia.abc.attr.2.2", AttributeType::Brightness, {R, N, N}, u(1), u(100), u(1), Conv::None},
      {"mijia.abc.attr.3.5", AttributeType::Brightness, {R}, {}, {}, {}, Conv::None},  // two entries: no range
      // Kelvin bounds inverted to mired; the step stays in kelvin.
      {"mijia.abc.attr.2.3", AttributeType::ColorTemperature, {R, W}, i(153), i(370), u(1), Conv::KelvinToMired},
      // A bound of 0 has no mired form: absent, converter kept.
      {"mijia.abc.attr.3.2", AttributeType::ColorTemperature, {R}, i(153), {}, u(1), Conv::KelvinToMired},
      // A non-integer bound likewise.
      {"mijia.abc.attr.3.3", AttributeType::ColorTemperature, {R}, i(153), {}, u(10), Conv::KelvinToMired},
      // Kelvin without a range: nothing converted, no converter.
      {"mijia.abc.attr.3.4", AttributeType::ColorTemperature, {R}, {}, {}, {}, Conv::None},
      // Second rule service of the same type: appended after the first's.
      {"mijia.abc.attr.2.1", AttributeType::Active, {R, W, N}, {}, {}, {}, Conv::BoolToInt},
      {"mijia.abc.attr.3.1", AttributeType::Active, {R, W}, {}, {}, {}, Conv::BoolToInt},
  };
  // The fan level keeps its device range of 1 to 4 and gets the FanLevel converter. The rule's
  // "type" entry matches nothing, so the fan service has three attributes and not four.
  const std::vector<ExpectedAttr> fans = {
      {"mijia.abc.attr.4.1", AttributeType::Active, {R, W, N}, {}, {}, {}, Conv::BoolToInt},
      {"mijia.abc.attr.4.2", AttributeType::RotationSpeed, {R, W, N}, u(1), u(4), u(1), Conv::FanLevel},
      {"mijia.abc.attr.4.3", AttributeType::Active, {R, W}, {}, {}, {}, Conv::None},  // Active, not from "on"
  };
  // motor-control has no rule entry, so only status is mapped, with the curtain converter.
  const std::vector<ExpectedAttr> curtains = {
      {"mijia.abc.attr.5.2", AttributeType::PositionState, {R, N}, {}, {}, {}, Conv::Curtain},
  };
  // Each service type's attributes must come in exactly the expected order. Each id must also be
  // rebuilt by attribute_id_of from the did and the attribute's own siid and piid.
  for (const auto& [type, expected] : {std::pair{ServiceType::Lightbulb, lights}, std::pair{ServiceType::Fan, fans},
                                       std::pair{ServiceType::WindowCovering, curtains}}) {
    const auto& got = mapped.at(type);
    ASSERT_EQ(got.size(), expected.size()) << core::model::service::to_string(type);
    for (std::size_t k = 0; k < got.size(); ++k) expect_attr(got[k], expected[k]);
    for (const auto& a : got) {
      EXPECT_EQ(a.iid(), device::attribute_id_of("abc", a.siid(), a.piid()));
    }
  }
}

TEST_F(MappedDevice, RulesThatMatchNothing) {
  // A rule with no services produces an empty map.
  spec::DeviceMappingModel empty{.device = rule_.device, .services = {}};
  EXPECT_TRUE(mapper::attrs_from_device_mapping(spec_, "abc", empty).empty());
  auto other = spec::DeviceMappingModel::from_toml(
      "[device]\nspec_type = \"x\"\ndevice_type = \"Fan\"\n[[services]]\nmi_service_spec_type = \"Light\"\n"
      "service_type = \"Fan\"\n[[services.attributes]]\nmi_property_spec_type = \"on\"\nattribute_type = \"Active\"\n");
  ASSERT_TRUE(other.has_value());
  // The rule's "Light" does not match the spec's "light", so spec types are compared
  // case-sensitively.
  EXPECT_TRUE(mapper::attrs_from_device_mapping(spec_, "abc", *other).empty());  // case matters
}

TEST_F(MappedDevice, EntityFromTheMapping) {
  // services_from_mapping makes one service instance for each service type in the map. The set
  // makes the check independent of order while tying each name to its type.
  auto services = mapper::services_from_mapping(mapper::attrs_from_device_mapping(spec_, "abc", rule_));
  std::set<std::string> ids;
  for (const auto& s : services) ids.insert(s.name + "=" + std::string(core::model::service::to_string(s.service_type)));
  EXPECT_EQ(ids, (std::set<std::string>{"svc-2=Lightbulb", "svc-7=WindowCovering", "svc-8=Fan"}));

  auto did = std::make_shared<const std::string>("abc");
  auto gateway = std::make_shared<const std::string>("123456");
  // The entity's did gets the "mijia." prefix, and xiaomi_did returns the raw did. gateway_id is
  // compared with EXPECT_EQ on shared_ptr, so it must be the same pointer that was passed in.
  auto e = device::MiotDeviceEntity::create(did, "0123456789abcdef", gateway, {.name = "Lamp"},
                                            DeviceType::Kind::Lightbulb, services, 12);
  EXPECT_EQ(e->did(), "mijia.abc");
  EXPECT_EQ(*e->xiaomi_did(), "abc");
  EXPECT_EQ(e->domain(), "mijia");
  EXPECT_EQ(e->group_id(), "0123456789abcdef");
  EXPECT_EQ(e->gateway_id(), gateway);
  EXPECT_EQ(e->pid(), 12);
  EXPECT_EQ(e->device_type(), DeviceType(DeviceType::Kind::Lightbulb));
  EXPECT_EQ(e->services().size(), 3u);

  // 14 mapped, 2 of them repeat an id: the first of each is kept.
  EXPECT_EQ(e->attributes().size(), 12u);
  // Lookup by siid and piid finds the attribute, and lookup by the full id returns the same
  // object. The short form "2.1" is not found.
  auto on = e->get_miot_attribute(2, 1);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->attr_type(), AttributeType::PowerState);
  EXPECT_EQ(on->iid(), "mijia.abc.attr.2.1");
  EXPECT_EQ(e->get_attribute("mijia.abc.attr.2.1"), on);
  EXPECT_EQ(e->get_attribute("2.1"), nullptr);
  EXPECT_EQ(e->get_miot_attribute(9, 9), nullptr);
  // By type: the first attribute of a repeated id is the one indexed, and
  // the Active entries of the light service point at the kept PowerState
  // objects.
  auto power = e->get_attributes_by_type(ServiceType::Lightbulb, AttributeType::PowerState);
  // Only one PowerState is found in the light service, because the two entries with the same id
  // were reduced to their first objects.
  ASSERT_EQ(power.size(), 1u);
  EXPECT_EQ(power[0]->iid(), "mijia.abc.attr.3.1");  // later in the list replaces within a service
  auto active = e->get_attributes_by_type(ServiceType::Lightbulb, AttributeType::Active);
  ASSERT_EQ(active.size(), 1u);
  // The type index of the light service returns, under Active, an object whose own type is
  // PowerState.
  EXPECT_EQ(active[0]->attr_type(), AttributeType::PowerState);
  EXPECT_TRUE(e->get_attributes_by_type(ServiceType::AirConditioner, AttributeType::PowerState).empty());
  EXPECT_TRUE(e->get_attributes_by_type(ServiceType::Fan, AttributeType::Brightness).empty());
  // A lookup by type alone, without a service, finds the fan's single RotationSpeed.
  EXPECT_EQ(e->get_attributes_by_type(AttributeType::RotationSpeed).size(), 1u);

  // The status keys appear in this order, and all flags start false.
  nlohmann::ordered_json status = e->status();
  EXPECT_EQ(status.dump(), R"({"online":false,"lan_subscribed":false,"local_subscribed":false,"cloud_subscribed":false})");
  // update_status passes the status to the given function to change it. The result equals a
  // DeviceStatus with only local_subscribed set.
  e->update_status([](device::DeviceStatus& s) { s.local_subscribed = true; });
  EXPECT_EQ(e->status(), (device::DeviceStatus{.local_subscribed = true}));
}

TEST(MiotDeviceEntity, ServicesOfOneTypeAndRepeatedIds) {
  // The attributes are built directly, with no spec or rule: read-only, siid 1, piid 1, no range
  // and no converter.
  auto attr = [](std::string iid, AttributeType t) {
    return std::make_shared<device::MiotAttribute>(std::move(iid), std::vector<AttributeAccess>{R}, std::nullopt,
                                                   std::nullopt, std::nullopt, 1, 1, nullptr, t);
  };
  auto first = attr("mijia.d.attr.1.1", AttributeType::PowerState);
  auto dup = attr("mijia.d.attr.1.1", AttributeType::Brightness);
  auto other = attr("mijia.d.attr.2.1", AttributeType::PowerState);
  std::vector<core::model::service::ServiceInstance> services = {
      {.name = "a", .attributes = {first, dup}, .service_type = ServiceType::Outlet},
      {.name = "b", .attributes = {other}, .service_type = ServiceType::Outlet},
  };
  auto e = device::MiotDeviceEntity::create(std::make_shared<const std::string>("d"), "g",
                                            std::make_shared<const std::string>("v"), {}, DeviceType::Kind::Outlet,
                                            services, 0);
  // For a repeated id the first object is kept, so dup is not reachable by id, and only two
  // distinct ids remain.
  EXPECT_EQ(e->get_attribute("mijia.d.attr.1.1"), first);
  EXPECT_EQ(e->get_attribute("mijia.d.attr.2.1"), other);
  EXPECT_EQ(e->attributes().size(), 2u);
  // Only the later service of the type is indexed.
  EXPECT_EQ(e->get_attributes_by_type(ServiceType::Outlet, AttributeType::PowerState),
            std::vector<core::model::attribute::AttributePtr>{other});
  // dup's Brightness is not indexed by type, because service b of the same type replaced a's
  // entries.
  EXPECT_TRUE(e->get_attributes_by_type(ServiceType::Outlet, AttributeType::Brightness).empty());
}

TEST(DeviceIds, AttributeIdToDeviceId) {
  // The device id is the text before the first ".attr", so a second ".attr" later in the text does
  // not change the result. An id with no ".attr" gives nothing.
  EXPECT_EQ(device::domain_did_from_attr_iid("mijia.1.attr.2.3"), "mijia.1");
  EXPECT_EQ(device::domain_did_from_attr_iid("mijia.1.attr.2.attr.3"), "mijia.1");
  EXPECT_EQ(device::domain_did_from_attr_iid("mijia.1"), std::nullopt);
}

TEST(DeviceInfoFromRow, FieldsFromTheStoredRow) {
  db::entity::miot_device::Model row;
  row.did = "abc";
  row.name = "台灯";
  row.model = "qarno.light.lamp1";
  // The serial number is "mijia." plus the did, manufacturer is the given argument, and
  // hardware_revision is the fixed "v1.0.0".
  auto info = device::detail_to_device_info(row, "Qarno");
  EXPECT_EQ(info, (core::model::device::DeviceInfo{.name = "台灯", .manufacturer = "Qarno",
                                                   .model = "qarno.light.lamp1", .serial_number = "mijia.abc",
                                                   .accessory_flags = 0, .hardware_revision = "v1.0.0"}));
  // firmware_revision comes from extra's fw_version, and hardware_finish comes from mcu_version.
  row.extra = db::entity::miot_device::DeviceExtra{.fw_version = "1.2.3", .mcu_version = "0.9"};
  info = device::detail_to_device_info(row, "Qarno");
  EXPECT_EQ(info.firmware_revision, "1.2.3");
  EXPECT_EQ(info.hardware_finish, "0.9");
  // An extra with no versions set leaves both fields absent, just as having no extra at all does.
  row.extra = db::entity::miot_device::DeviceExtra{};
  info = device::detail_to_device_info(row, "Qarno");
  EXPECT_FALSE(info.firmware_revision.has_value());
  EXPECT_FALSE(info.hardware_finish.has_value());
}

}  // namespace
}  // namespace qarno::mijia
