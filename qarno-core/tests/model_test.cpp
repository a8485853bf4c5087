/*
 * Tests the model's vocabulary types and interfaces. DeviceType has a display text and a variant
 * name that differ only for custom types. Service and attribute types parse only their exact
 * names, and their numeric values are positions in the name tables. Both types convert to JSON as
 * those names. The TOML readers accept names or a Custom table and list every allowed name when a
 * name is unknown. DeviceInfo always writes twelve keys. A minimal Attribute and Device that
 * override only the required members show the defaults of the rest.
 */
#include "qarno-core/src/model/device/device.hpp"
#include "qarno-core/src/model/toml_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qarno::core::model {
namespace {

using attribute::AttributeAccess;
using attribute::AttributeType;
using attribute::AttributeValueMode;
using device::DeviceType;
using service::ServiceType;

// to_string gives the display text and as_ref gives the variant name. For a custom type the
// display is its own text, even when empty, while the name stays "Custom".
TEST(DeviceTypeText, DisplayAndNameDifferOnlyForCustom) {
  struct Case {
    DeviceType type;
    std::string display;
    std::string name;
  };
  const Case cases[] = {
      {DeviceType::Kind::Lightbulb, "Lightbulb", "Lightbulb"},
      {DeviceType::Kind::TemperatureHumiditySensor, "TemperatureHumiditySensor", "TemperatureHumiditySensor"},
      {DeviceType::Kind::AirConditioner, "AirConditioner", "AirConditioner"},
      {DeviceType::Kind::Unknown, "Unknown", "Unknown"},
      {DeviceType::custom("客厅主灯"), "客厅主灯", "Custom"},
      {DeviceType::custom(""), "", "Custom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.to_string(), c.display);
    EXPECT_EQ(c.type.as_ref(), c.name);
  }
  // Custom types compare by their text.
  EXPECT_NE(DeviceType::custom("a"), DeviceType::custom("b"));
  EXPECT_EQ(DeviceType::custom("a"), DeviceType::custom("a"));
}

TEST(VocabularyText, ParseIsExactAndIndexesFollowDeclarationOrder) {
  // Parsing is exact: there is no case folding or trimming. "Unknown" is refused as a service type
  // but accepted as an attribute type.
  EXPECT_EQ(service::from_str("Lightbulb"), ServiceType::Lightbulb);
  // Numeric values follow the order of the name tables, which lets the loops below cast each index
  // straight to the enum.
  EXPECT_EQ(static_cast<int>(ServiceType::Lightbulb), 2);
  EXPECT_EQ(static_cast<int>(AttributeType::Unknown), 19);
  EXPECT_EQ(attribute::from_str("Unknown"), AttributeType::Unknown);
  for (const char* bad : {"lightbulb", "", " Lightbulb", "Lightbulb ", "Unknown"})
    EXPECT_FALSE(service::from_str(bad).has_value()) << bad;
  for (const char* bad : {"", "powerstate", "Power State", "Custom"})
    EXPECT_FALSE(attribute::from_str(bad).has_value()) << bad;

  // Every name round-trips through its text form.
  for (std::size_t i = 0; i < service::kServiceTypeNames.size(); ++i) {
    auto t = static_cast<ServiceType>(i);
    EXPECT_EQ(service::from_str(service::to_string(t)), t);
    // The JSON form of a type is its name string from the table.
    EXPECT_EQ(nlohmann::json(t), nlohmann::json(service::kServiceTypeNames[i]));
  }
  for (std::size_t i = 0; i < attribute::kAttributeTypeNames.size(); ++i) {
    auto t = static_cast<AttributeType>(i);
    EXPECT_EQ(attribute::from_str(attribute::to_string(t)), t);
    EXPECT_EQ(nlohmann::ordered_json(t).dump(), "\"" + std::string(attribute::kAttributeTypeNames[i]) + "\"");
  }
  EXPECT_EQ(attribute::to_string(AttributeValueMode::SyncWrite), "SyncWrite");
  // A list of access values becomes a JSON array of their names, in the given order.
  nlohmann::json access = std::vector<AttributeAccess>{AttributeAccess::Read, AttributeAccess::Write,
                                                       AttributeAccess::Notify};
  EXPECT_EQ(access.dump(), R"(["Read","Write","Notify"])");
}

toml::table parse_toml(std::string_view text) { return toml::parse(text); }

TEST(DeviceTypeToml, ReadsNamesAndCustomTable) {
  auto doc = parse_toml(R"(
    a = "Lightbulb"
    b = "Unknown"
    c = { Custom = "Desk lamp" }
    d = "Custom"
    e = "lightbulb"
    f = 3
    g = { Custom = 3 }
    h = { Lightbulb = "x" }
    i = { Custom = "x", Other = "y" }
    j = { Bulb = "x" }
  )");
  // A plain name string gives that kind, and a one-key table with a Custom string gives a custom
  // type.
  EXPECT_EQ(device_type_from_toml(*doc["a"].node()), DeviceType(DeviceType::Kind::Lightbulb));
  EXPECT_EQ(device_type_from_toml(*doc["b"].node()), DeviceType(DeviceType::Kind::Unknown));
  EXPECT_EQ(device_type_from_toml(*doc["c"].node()), DeviceType::custom("Desk lamp"));

  // A bare "Custom" string is refused as an invalid type, because a custom type needs its text in
  // a table.
  auto custom_string = device_type_from_toml(*doc["d"].node());
  ASSERT_FALSE(custom_string);
  EXPECT_NE(custom_string.error().find("invalid type"), std::string::npos) << custom_string.error();

  auto wrong_case = device_type_from_toml(*doc["e"].node());
  ASSERT_FALSE(wrong_case);
  // Wrong case is an unknown variant, and the error lists every allowed device type name in
  // backticks.
  EXPECT_NE(wrong_case.error().find("unknown variant `lightbulb`"), std::string::npos);
  for (const char* name : {"`Lightbulb`", "`Sensor`", "`TemperatureHumiditySensor`", "`Outlet`", "`WindowCovering`",
                           "`Fan`", "`AirPurifier`", "`AirConditioner`", "`Custom`", "`Unknown`"})
    EXPECT_NE(wrong_case.error().find(name), std::string::npos) << name;

  // Refused cases: a number, a Custom key holding a number, a table whose only key is not Custom,
  // a Custom table with an extra key, and an unknown key.
  for (const char* key : {"f", "g", "h", "i", "j"}) EXPECT_FALSE(device_type_from_toml(*doc[key].node())) << key;
}

TEST(VocabularyToml, UnknownNameListsEveryExpectedName) {
  auto doc = parse_toml(R"(
    s = "Fan"
    a = "RotationSpeed"
    bad = "fan"
    num = 1
  )");
  EXPECT_EQ(service_type_from_toml(*doc["s"].node()), ServiceType::Fan);
  EXPECT_EQ(attribute_type_from_toml(*doc["a"].node()), AttributeType::RotationSpeed);

  // The error for a bad name lists every entry of the matching name table, not just a few.
  auto s = service_type_from_toml(*doc["bad"].node());
  ASSERT_FALSE(s);
  for (auto name : service::kServiceTypeNames)
    EXPECT_NE(s.error().find("`" + std::string(name) + "`"), std::string::npos) << name;
  auto a = attribute_type_from_toml(*doc["bad"].node());
  ASSERT_FALSE(a);
  for (auto name : attribute::kAttributeTypeNames)
    EXPECT_NE(a.error().find("`" + std::string(name) + "`"), std::string::npos) << name;
  EXPECT_FALSE(service_type_from_toml(*doc["num"].node()));
}

// Only four fields are set; the other eight are written as null rather than left out.
TEST(DeviceInfoJson, AllTwelveKeysInFieldOrderAbsentAsNull) {
  device::DeviceInfo info{.name = "Lamp", .manufacturer = "Xiaomi", .model = "yeelink.light.x", .serial_number = "42"};
  // ordered_json keeps the field order, so the exact dump is checked here.
  nlohmann::ordered_json j = info;
  EXPECT_EQ(j.dump(),
            R"({"name":"Lamp","manufacturer":"Xiaomi","model":"yeelink.light.x","serial_number":"42",)"
            R"("accessory_flags":null,"application_matching_identifier":null,"configured_name":null,)"
            R"("firmware_revision":null,"hardware_finish":null,"hardware_revision":null,"product_data":null,)"
            R"("software_revision":null})");

  // The largest 32-bit unsigned value, which must come through unchanged.
  info.accessory_flags = 4294967295u;
  info.software_revision = "1.0.3";
  // Plain json sorts its keys, so the values are checked by key and not by position.
  nlohmann::json sorted = info;
  EXPECT_EQ(sorted.size(), 12u);
  EXPECT_EQ(sorted["accessory_flags"], 4294967295u);
  EXPECT_EQ(sorted["software_revision"], "1.0.3");
  EXPECT_TRUE(sorted["product_data"].is_null());
}

// Implements only what must be implemented.
class BareAttribute : public attribute::Attribute {
 public:
  const std::string& iid() const override { return iid_; }
  AttributeType attr_type() const override { return AttributeType::PowerState; }
  const std::vector<AttributeAccess>& access() const override { return access_; }

 private:
  std::string iid_ = "x.attr.2.1";
  std::vector<AttributeAccess> access_{AttributeAccess::Read};
};

class BareDevice : public device::Device {
 public:
  DeviceType device_type() const override { return DeviceType::Kind::Outlet; }
  const std::string& did() const override { return did_; }
  const device::DeviceInfo& info() const override { return info_; }
  // Answers null for every iid, since the device has no attributes.
  attribute::AttributePtr get_attribute(std::string_view) const override { return nullptr; }
  std::vector<service::ServiceInstance> services() const override { return {}; }
  std::vector<attribute::AttributePtr> attributes() const override { return {}; }
  std::string_view domain() const override { return "virtual"; }

 private:
  std::string did_ = "x";
  device::DeviceInfo info_;
};

// Members left unimplemented answer empty defaults: null JSON, no bounds or step, no unit
// conversion, and the State value mode.
TEST(ModelDefaults, UnimplementedOperationsAnswerTheirDefaults) {
  BareAttribute a;
  EXPECT_TRUE(a.extra_data().is_null());
  EXPECT_TRUE(a.default_value().is_null());
  EXPECT_FALSE(a.max_value());
  EXPECT_FALSE(a.min_value());
  EXPECT_FALSE(a.step_value());
  EXPECT_EQ(a.unit_conv(), nullptr);
  EXPECT_EQ(a.value_mode(), AttributeValueMode::State);

  BareDevice d;
  // With attributes() empty, every attribute type gives an empty result, with or without a service
  // type to filter by.
  for (std::size_t i = 0; i < attribute::kAttributeTypeNames.size(); ++i) {
    EXPECT_TRUE(d.get_attributes_by_type(static_cast<AttributeType>(i)).empty());
    EXPECT_TRUE(d.get_attributes_by_type(service::ServiceType::Lightbulb, static_cast<AttributeType>(i)).empty());
  }
}

}  // namespace
}  // namespace qarno::core::model
