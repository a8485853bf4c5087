// The embedded mapping files, their readers, and the shipped templates
// checked against HomeKit's own rules.

#include "integration/qarno-hap/src/mapper/asset.hpp"
#include "integration/qarno-hap/src/mapper/mapping.hpp"
#include "integration/qarno-hap/src/mapper/parser/mapper_model.hpp"
#include "integration/qarno-hap/src/types/hap_type.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/utils/file_io.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace qarno::hap::mapper {
namespace {

using parser::mapper_model::MapperCharacteristicModel;
using parser::mapper_model::MapperModel;
using parser::mapper_model::read_mapper_model;
using ::testing::HasSubstr;
using types::Format;
using types::HapType;
using types::Perm;
using Json = nlohmann::json;

// Each path here is looked up through Asset::get and compared byte for byte with the file of the
// same relative path under QARNO_HAP_ASSET_DIR. The list holds the mapping file, every device
// template and the information template.
const std::vector<std::string> kShippedFiles = {
    "mapping.toml",
    "services/AirConditioner.toml",
    "services/AirPurifier.toml",
    "services/Fan.toml",
    "services/Lightbulb.toml",
    "services/Outlet.toml",
    "services/TemperatureHumiditySensor.toml",
    "services/WindowCovering.toml",
    "services/information.toml",
};

// Device types whose templates live at services/<type>.toml. The information template is left out,
// so the HomeKit checks further down run over these seven files only.
const std::vector<std::string> kTemplateTypes = {
    "AirConditioner", "AirPurifier", "Fan", "Lightbulb", "Outlet", "TemperatureHumiditySensor", "WindowCovering"};

// Loads and parses one shipped template. It uses EXPECT rather than ASSERT because ASSERT can only
// return from a void function. On a missing file it parses the empty string, which the reader
// refuses with "missing field `service`". On a refused document it returns an empty MapperModel,
// so the caller's own size or at() checks then fail.
MapperModel shipped_template(const std::string& device_type) {
  auto bytes = Asset::get("services/" + device_type + ".toml");
  EXPECT_TRUE(bytes.has_value()) << device_type;
  auto model = read_mapper_model(bytes.value_or(""));
  // gtest only streams the message when the expectation fails, so error() is read only when there
  // is no value.
  EXPECT_TRUE(model.has_value()) << device_type << ": " << model.error();
  return model.value_or(MapperModel{});
}

// ---- embedded files -------------------------------------------------------

TEST(Asset, EveryShippedFileInflatesToItsSource) {
  // SCOPED_TRACE labels every failure with the path. ASSERT_TRUE inside the loop ends the whole
  // test at the first missing file.
  for (const auto& path : kShippedFiles) {
    SCOPED_TRACE(path);
    auto bytes = Asset::get(path);
    ASSERT_TRUE(bytes.has_value());
    auto source = common::utils::read_file(std::string(QARNO_HAP_ASSET_DIR) + "/" + path);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(*bytes, *source);
  }
}

// Lookups are exact apart from the separator. A backslash is accepted, but a different case, a
// leading slash, a doubled slash, a trailing space, a missing extension, an unknown name or the
// empty string all miss.
TEST(Asset, PathRules) {
  auto slash = Asset::get("services/Lightbulb.toml");
  ASSERT_TRUE(slash.has_value());
  auto backslash = Asset::get("services\\Lightbulb.toml");
  ASSERT_TRUE(backslash.has_value());
  // The data pointers are compared rather than the contents. Both spellings must yield a view of
  // one stored buffer, not two equal copies.
  EXPECT_EQ(backslash->data(), slash->data());

  for (const char* miss : {"Services/Lightbulb.toml", "services/Lightbulb.TOML", "/services/Lightbulb.toml",
                           "services/Sensor.toml", "", "services/Lightbulb.toml ", "services//Lightbulb.toml",
                           "mapping", "system.json", "zzz"})
    EXPECT_FALSE(Asset::get(miss).has_value()) << miss;
}

// Eight threads make the first lookup of this file at once. They must all get back the same buffer
// pointer, so the file is inflated once and shared, not once per thread.
TEST(Asset, ConcurrentFirstLookupsShareOneInflation) {
  // A file no other test looks up first, so the threads race its first use.
  std::vector<const char*> seen(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = Asset::get("services\\WindowCovering.toml").value_or("").data(); });
  // The threads are joined explicitly because jthread would only join at the end of scope, which
  // comes after the checks that read seen.
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
  // A later lookup with the forward-slash spelling still returns the raced buffer, so the cached
  // result outlives the race.
  EXPECT_EQ(Asset::get("services/WindowCovering.toml")->data(), seen[0]);
}

// ---- template reader ------------------------------------------------------

TEST(MapperModelReader, DefaultsOfOptionalFields) {
  // Only hap_type and format are given. min_step and future_key are unknown keys that the reader
  // accepts and drops: min_step does not become step_value. The second service has no
  // characteristic tables at all.
  auto m = read_mapper_model(R"(
[[service]]
primary = true
service_type = "Fan"

[[service.required]]
hap_type = "Active"
format = "uint8"
min_step = 1
future_key = "ignored"

[[service]]
primary = false
service_type = "Outlet"
)");
  ASSERT_TRUE(m.has_value()) << m.error();
  ASSERT_EQ(m->service.size(), 2u);
  // at() throws if the list is empty, and gtest reports the throw as a failure instead of reading
  // out of range.
  const MapperCharacteristicModel& c = m->service[0].required.at(0);
  EXPECT_TRUE(c.perms.empty());
  // default_value is a plain Json, so "absent" is JSON null. The other optional fields use
  // std::optional.
  EXPECT_TRUE(c.default_value.is_null());
  EXPECT_FALSE(c.unbound_value.has_value());
  EXPECT_FALSE(c.step_value.has_value());
  EXPECT_FALSE(c.min_value.has_value());
  EXPECT_TRUE(m->service[0].optional.empty());
  EXPECT_TRUE(m->service[1].required.empty());
  EXPECT_TRUE(m->service[1].optional.empty());
}

// Both document forms are tested. Service is written as an array of [primary, service_type,
// required, optional], and a characteristic can be a table or a sixteen-element positional array.
// Numbers keep the integer or float kind they were written with, whatever the declared format.
TEST(MapperModelReader, ValuesKeepTheirKindAndArrayFormsRead) {
  auto m = read_mapper_model(R"(
service = [[true, "Lightbulb",
  [["PowerState", "bool", ["ev", "pr", "pw"]]],
  [{hap_type = "Hue", format = "float", min_value = 0, max_value = 360.0, valid_values_range = [1, 2.5], valid_values = [0, "x", true], max_len = 65535, unit = "arcdegrees", ttl = 9, pid = 3, max_data_len = 7, unbound_value = 2.0},
   ["Saturation", "float", [], 0, 64, "a", 1, 0, 1, "percentage", [0], [0, 1], 9, 8, 7, 5]]]]
)");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& s = m->service.at(0);
  EXPECT_TRUE(s.primary);
  // The lowercase perm names map to enum values and keep the order written: ev, pr, pw become
  // Events, PairedRead, PairedWrite.
  EXPECT_EQ(s.required.at(0).perms, (std::vector<Perm>{Perm::Events, Perm::PairedRead, Perm::PairedWrite}));
  const auto& hue = s.optional.at(0);
  // min_value = 0 stays an integer while max_value = 360.0 stays a float, even though the format
  // is float.
  EXPECT_TRUE(hue.min_value->is_number_integer());
  EXPECT_TRUE(hue.max_value->is_number_float());
  EXPECT_TRUE(common::json_equal((*hue.valid_values_range)[1], Json(2.5)));
  // valid_values accepts mixed kinds (an integer, a string, a bool) at read time, so all three
  // entries are kept.
  EXPECT_EQ(hue.valid_values->size(), 3u);
  // 65535 is the largest max_len accepted; the refused cases below show 70000 failing the u16
  // range.
  EXPECT_EQ(hue.max_len, 65535);
  EXPECT_EQ(hue.unit, types::Unit::ArcDegrees);
  EXPECT_EQ(hue.ttl, 9u);
  EXPECT_EQ(hue.pid, 3u);
  EXPECT_EQ(hue.max_data_len, 7u);
  ASSERT_TRUE(hue.unbound_value.has_value());
  EXPECT_TRUE(hue.unbound_value->is_number_float());
  // The array form: the sixteenth value is the unbound value.
  const auto& sat = s.optional.at(1);
  // In the positional form, the fifteenth element (7) lands in pid and the sixteenth (5) in
  // unbound_value.
  EXPECT_EQ(sat.pid, 7u);
  ASSERT_TRUE(sat.unbound_value.has_value());
  EXPECT_TRUE(common::json_equal(*sat.unbound_value, Json(5)));
}

TEST(MapperModelReader, RefusedDocuments) {
  // A minimal valid service header. The cases that append a characteristic to it can then fail
  // only on that characteristic.
  const std::string service = "[[service]]\nprimary = true\nservice_type = \"Fan\"\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases cover the following: a missing required field at each level, and case-sensitive enum
  // names ("Bool", "PR"). They also cover a unit written as a symbol, a wrong value type, a
  // max_len above u16 and a one-element valid_values_range. The rest are a duplicated key,
  // positional arrays of length 1 and 17 where 16 is expected, a non-array service, a TOML syntax
  // error reported with its line, and a byte sequence that is not UTF-8.
  const std::vector<Case> cases = {
      {"", "missing field `service`"},
      {"[[service]]\nservice_type = \"Fan\"\n", "missing field `primary`"},
      {"[[service]]\nprimary = true\n", "missing field `service_type`"},
      {service + "[[service.required]]\nformat = \"bool\"\n", "missing field `hap_type`"},
      {service + "[[service.optional]]\nhap_type = \"Name\"\n", "missing field `format`"},
      {service + "[[service.required]]\nhap_type = \"On\"\nformat = \"Bool\"\n", "unknown variant `Bool`"},
      {service + "[[service.required]]\nhap_type = \"On\"\nformat = \"bool\"\nperms = [\"PR\"]\n",
       "unknown variant `PR`"},
      {service + "[[service.required]]\nhap_type = \"On\"\nformat = \"bool\"\nunit = \"%\"\n", "unknown variant `%`"},
      {service + "[[service.required]]\nhap_type = 5\nformat = \"bool\"\n", "invalid type: integer, expected a string"},
      {service + "[[service.required]]\nhap_type = \"x\"\nformat = \"bool\"\nmax_len = 70000\n",
       "invalid value: integer `70000`, expected u16"},
      {service + "[[service.required]]\nhap_type = \"x\"\nformat = \"bool\"\nvalid_values_range = [1]\n",
       "invalid length 1"},
      {"[[service]]\nprimary = true\nprimary = false\nservice_type = \"Fan\"\n", "primary"},
      {"service = [[true]]", "invalid length 1"},
      {service + "required = [[\"On\", \"bool\", [], 0, 1, \"a\", 1, 0, 1, \"percentage\", [0], [0, 1], 9, 8, 7, 5, 6]]",
       "invalid length 17, expected struct MapperCharacteristicModel with 16 elements"},
      {"service = 1", "invalid type: integer, expected a sequence"},
      {"[[service]\n", "at line 1"},
      {std::string("[[service]]\nprimary = true\nservice_type = \"\xff\"\n"), "invalid utf-8"},
  };
  // SCOPED_TRACE shows the offending document. ASSERT_FALSE stops the test at the first document
  // that unexpectedly parses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_mapper_model(c.text);
    ASSERT_FALSE(m.has_value());
    // HasSubstr pins only the telling part of each message, so surrounding context such as
    // positions may vary.
    EXPECT_THAT(m.error(), HasSubstr(c.message));
  }
}

// ---- mapping reader -------------------------------------------------------

TEST(HapMappingReader, ShippedFile) {
  using core::model::attribute::AttributeType;
  using core::model::service::ServiceType;
  // Each table is compared whole against a std::map, so any added, removed or renamed entry in the
  // shipped mapping fails the test.
  auto m = mapping::read_hap_mapping(*Asset::get("mapping.toml"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->device_type, (std::map<std::string, std::string>{{"AirConditioner", "HeaterCooler"},
                                                                {"WindowCovering", "WindowCovering"},
                                                                {"Fan", "FanV2"},
                                                                {"AirPurifier", "AirPurifier"}}));
  // Values are vectors compared in order. TargetHeaterCoolerState maps to two attribute types, and
  // their order is part of the expectation.
  EXPECT_EQ(m->attr_type, (std::map<std::string, std::vector<AttributeType>>{
                              {"CurrentHeaterCoolerState", {AttributeType::Active}},
                              {"TargetHeaterCoolerState",
                               {AttributeType::TargetHeaterCoolerState, AttributeType::CurrentHeaterCoolerState}}}));
  // The shipped file declares service_attr_type but leaves it empty.
  EXPECT_TRUE(m->service_attr_type.empty());
  EXPECT_EQ(m->service_type,
            (std::map<std::string, std::vector<ServiceType>>{
                {"HeaterCooler", {ServiceType::AirConditioner}},
                {"TemperatureSensor", {ServiceType::TemperatureSensor, ServiceType::TemperatureHumiditySensor}},
                {"HumiditySensor", {ServiceType::HumiditySensor, ServiceType::TemperatureHumiditySensor}},
                {"FanV2", {ServiceType::Fan}}}));
}

TEST(HapMappingReader, RefusedAndAcceptedFiles) {
  // All four tables are required, but each may be empty. A nested service_attr_type table of
  // string lists is also accepted.
  const std::string all = "[device_type]\n[attr_type]\n[service_attr_type]\n[service_type]\n";
  EXPECT_TRUE(mapping::read_hap_mapping(all).has_value());
  EXPECT_TRUE(mapping::read_hap_mapping(all + "[service_attr_type.X]\nY = [\"a\"]\n").has_value());
  struct Case {
    std::string text;
    std::string message;
  };
  // The names are checked against enums. The device_type key "Bulb" is refused, as are the
  // attr_type value "Power" and the service_type value "FanV2" (a HomeKit name used where a core
  // service type is expected). A top-level key that is not a table gives "expected a map".
  const std::vector<Case> cases = {
      {"[device_type]\n[attr_type]\n[service_attr_type]\n", "missing field `service_type`"},
      {"[attr_type]\n[service_attr_type]\n[service_type]\n", "missing field `device_type`"},
      {"[device_type]\n[attr_type]\n[service_type]\n", "missing field `service_attr_type`"},
      {"[device_type]\nBulb = \"Lightbulb\"\n[attr_type]\n[service_attr_type]\n[service_type]\n",
       "unknown variant `Bulb`"},
      {"[device_type]\n[attr_type]\nOn = [\"Power\"]\n[service_attr_type]\n[service_type]\n",
       "unknown variant `Power`"},
      {"[device_type]\n[attr_type]\n[service_attr_type]\n[service_type]\nFanV2 = [\"FanV2\"]\n",
       "unknown variant `FanV2`"},
      {"device_type = 1\n[attr_type]\n[service_attr_type]\n[service_type]\n", "expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = mapping::read_hap_mapping(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_THAT(m.error(), HasSubstr(c.message));
  }
}

// ---- shipped templates against HomeKit ------------------------------------

// HomeKit's definition of each characteristic the templates use: value
// format and permissions.
struct HapCharacteristic {
  // The value format a template must declare exactly.
  Format format;
  // HomeKit's full permission set for the characteristic. A template may drop some of these, but
  // may not add any.
  std::vector<Perm> perms;
};

// The function-local static is built once, on the first call, and every caller gets a reference to
// that same map. Keys are the HomeKit characteristic names used in the templates.
const std::map<std::string, HapCharacteristic>& hap_characteristics() {
  using enum Perm;
  static const std::map<std::string, HapCharacteristic> defs = {
      {"Active", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
      {"AirParticulateDensity", {Format::Float, {PairedRead, Events}}},
      {"Brightness", {Format::Int32, {PairedRead, PairedWrite, Events}}},
      {"CharacteristicValueActiveTransitionCount", {Format::UInt8, {PairedRead, Events}}},
      {"CharacteristicValueTransitionControl", {Format::Tlv8, {PairedRead, PairedWrite, WriteResponse}}},
      {"ColorTemperature", {Format::UInt32, {PairedRead, PairedWrite, Events}}},
      {"CoolingThresholdTemperature", {Format::Float, {PairedRead, PairedWrite, Events}}},
      {"CurrentAirPurifierState", {Format::UInt8, {PairedRead, Events}}},
      {"CurrentFanState", {Format::UInt8, {PairedRead, Events}}},
      {"CurrentHeaterCoolerState", {Format::UInt8, {PairedRead, Events}}},
      {"CurrentPosition", {Format::UInt8, {PairedRead, Events}}},
      {"CurrentRelativeHumidity", {Format::Float, {PairedRead, Events}}},
      {"CurrentTemperature", {Format::Float, {PairedRead, Events}}},
      {"FirmwareRevision", {Format::String, {PairedRead}}},
      {"HardwareRevision", {Format::String, {PairedRead}}},
      {"HeatingThresholdTemperature", {Format::Float, {PairedRead, PairedWrite, Events}}},
      {"HoldPosition", {Format::Bool, {PairedWrite}}},
      {"Hue", {Format::Float, {PairedRead, PairedWrite, Events}}},
      {"Identify", {Format::Bool, {PairedWrite}}},
      {"LockPhysicalControls", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
      {"Manufacturer", {Format::String, {PairedRead}}},
      {"Model", {Format::String, {PairedRead}}},
      {"Name", {Format::String, {PairedRead}}},
      {"OutletInUse", {Format::Bool, {PairedRead, Events}}},
      {"PositionState", {Format::UInt8, {PairedRead, Events}}},
      {"PowerState", {Format::Bool, {PairedRead, PairedWrite, Events}}},
      {"ProductData", {Format::Data, {PairedRead}}},
      {"RotationSpeed", {Format::Float, {PairedRead, PairedWrite, Events}}},
      {"Saturation", {Format::Float, {PairedRead, PairedWrite, Events}}},
      {"SerialNumber", {Format::String, {PairedRead}}},
      {"SoftwareRevision", {Format::String, {PairedRead}}},
      {"StatusActive", {Format::Bool, {PairedRead, Events}}},
      {"StatusFault", {Format::UInt8, {PairedRead, Events}}},
      {"StatusLowBattery", {Format::UInt8, {PairedRead, Events}}},
      {"StatusTampered", {Format::UInt8, {PairedRead, Events}}},
      {"SupportedCharacteristicValueTransitionConfiguration", {Format::Tlv8, {PairedRead}}},
      {"SwingMode", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
      {"TargetAirPurifierState", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
      {"TargetFanState", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
      {"TargetHeaterCoolerState", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
      {"TargetPosition", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
      {"TemperatureDisplayUnits", {Format::UInt8, {PairedRead, PairedWrite, Events}}},
  };
  return defs;
}

// HomeKit's required characteristics of each service the templates use.
const std::map<std::string, std::vector<std::string>>& hap_required() {
  // Keys are HomeKit service names as they appear in the templates' service_type. The template
  // test looks these up with at(), so a template service missing here makes that test throw and
  // fail.
  static const std::map<std::string, std::vector<std::string>> req = {
      {"AccessoryInformation", {"Identify", "Manufacturer", "Model", "Name", "SerialNumber", "FirmwareRevision"}},
      {"AirPurifier", {"Active", "CurrentAirPurifierState", "TargetAirPurifierState"}},
      {"FanV2", {"Active"}},
      {"HeaterCooler", {"Active", "CurrentHeaterCoolerState", "TargetHeaterCoolerState", "CurrentTemperature"}},
      {"HumiditySensor", {"CurrentRelativeHumidity"}},
      {"Lightbulb", {"PowerState"}},
      {"Outlet", {"PowerState", "OutletInUse"}},
      {"TemperatureSensor", {"CurrentTemperature"}},
      {"WindowCovering", {"CurrentPosition", "TargetPosition", "PositionState"}},
  };
  return req;
}

// HomeKit's values of each enumerated characteristic the templates use.
const std::map<std::string, std::vector<int>>& hap_valid_values() {
  // Only characteristics with enumerated integer values appear here. expect_values_match_hap uses
  // the presence of a key to decide that valid_values are allowed at all.
  static const std::map<std::string, std::vector<int>> values = {
      {"Active", {0, 1}},
      {"CurrentAirPurifierState", {0, 1, 2}},
      {"CurrentFanState", {0, 1, 2}},
      {"CurrentHeaterCoolerState", {0, 1, 2, 3}},
      {"LockPhysicalControls", {0, 1}},
      {"PositionState", {0, 1, 2}},
      {"StatusFault", {0, 1}},
      {"StatusLowBattery", {0, 1}},
      {"StatusTampered", {0, 1}},
      {"SwingMode", {0, 1}},
      {"TargetAirPurifierState", {0, 1}},
      {"TargetFanState", {0, 1}},
      {"TargetHeaterCoolerState", {0, 1, 2}},
      {"TemperatureDisplayUnits", {0, 1}},
  };
  return values;
}

// Only JSON integers can match; floats (even 1.0), bools and strings give false. For example,
// Json(2) against {0, 1, 2} is true, while Json(2.0) is false.
bool is_one_of(const Json& value, const std::vector<int>& allowed) {
  return value.is_number_integer() &&
         std::find(allowed.begin(), allowed.end(), value.get<std::int64_t>()) != allowed.end();
}

// A template's valid values are HomeKit's or fewer; an unbound value is one
// of them and inside the template's range, so a characteristic fixed to it
// still says only what HomeKit allows.
void expect_values_match_hap(const MapperCharacteristicModel& c) {
  SCOPED_TRACE(c.hap_type);
  // The HomeKit entry is looked up once and serves both the valid-values check and the
  // unbound-value fallback.
  auto it = hap_valid_values().find(c.hap_type);
  if (c.valid_values) {
    // ASSERT_NE in a void helper returns from this helper only. The unbound checks for this
    // characteristic are skipped, but the calling test goes on.
    ASSERT_NE(it, hap_valid_values().end()) << "valid values on a characteristic HomeKit does not enumerate";
    // Each template value must be an integer in HomeKit's set. TargetHeaterCoolerState with [1, 2]
    // passes, while [3] or [1.0] fails.
    for (const auto& v : *c.valid_values) EXPECT_TRUE(is_one_of(v, it->second)) << v.dump();
  }
  if (!c.unbound_value) return;
  const Json& u = *c.unbound_value;
  // When the template narrows the values, the unbound value must be one of them (compared with
  // json_equal). Otherwise it must be in HomeKit's set. A characteristic with neither gets only
  // the range checks.
  if (c.valid_values) {
    EXPECT_NE(std::find_if(c.valid_values->begin(), c.valid_values->end(),
                           [&](const Json& v) { return common::json_equal(v, u); }),
              c.valid_values->end())
        << "unbound value " << u.dump() << " is not a valid value";
  } else if (it != hap_valid_values().end()) {
    EXPECT_TRUE(is_one_of(u, it->second)) << u.dump();
  }
  if (c.min_value) {
    // Both sides are read as double, so an integer 0 and a float min of 0.0 compare numerically
    // regardless of their JSON kind.
    EXPECT_GE(u.get<double>(), c.min_value->get<double>());
  }
  if (c.max_value) {
    EXPECT_LE(u.get<double>(), c.max_value->get<double>());
  }
}

// The permissions that decide what a controller may do (read, write,
// notify) must be HomeKit's; the others may only be a subset of HomeKit's.
void expect_matches_hap(const std::string& hap_type, Format format, const std::vector<Perm>& perms) {
  // The name must be known to HapType and to the HomeKit table, and the format must match exactly.
  // For permissions, any template perm outside HomeKit's set is an error. Read, write and events
  // must be present exactly when HomeKit has them. Others, such as WriteResponse, may be omitted.
  SCOPED_TRACE(hap_type);
  ASSERT_TRUE(HapType::from_str(hap_type).has_value());
  auto it = hap_characteristics().find(hap_type);
  ASSERT_NE(it, hap_characteristics().end());
  EXPECT_EQ(format, it->second.format) << "format of " << hap_type;
  std::set<Perm> have(perms.begin(), perms.end()), want(it->second.perms.begin(), it->second.perms.end());
  for (Perm p : have) EXPECT_TRUE(want.count(p)) << "extra permission " << types::as_str(p);
  // CharacteristicValueTransitionControl with only pr and pw passes, since WriteResponse may be
  // dropped. Identify with pr added fails both as an extra permission and on the read count.
  for (Perm p : {Perm::PairedRead, Perm::PairedWrite, Perm::Events})
    EXPECT_EQ(have.count(p), want.count(p)) << "permission " << types::as_str(p);
  // The set drops repeats, so [pr, pr, ev] gives a set of 2 against a list of 3.
  EXPECT_EQ(have.size(), perms.size()) << "a permission given twice";
}

// For each template, the test checks that every service type is known to HapType and that every
// characteristic passes the format, permission and value checks. HomeKit's required names must all
// be present, and exactly one service may be primary.
TEST(ShippedTemplates, EveryCharacteristicHasHomeKitsFormatAndPermissions) {
  for (const auto& type : kTemplateTypes) {
    SCOPED_TRACE(type);
    MapperModel m = shipped_template(type);
    ASSERT_FALSE(m.service.empty());
    int primaries = 0;
    for (const auto& s : m.service) {
      EXPECT_TRUE(HapType::from_str(s.service_type).has_value()) << s.service_type;
      // primary is a bool, so each service adds 0 or 1.
      primaries += s.primary;
      for (const auto* list : {&s.required, &s.optional})
        for (const auto& c : *list) {
          expect_matches_hap(c.hap_type, c.format, c.perms);
          expect_values_match_hap(c);
        }
      // Every characteristic HomeKit requires is in the template, so a
      // virtual accessory (which gets them all) is complete.
      std::set<std::string> names;
      // Both lists count, because a characteristic HomeKit requires may sit in the template's
      // optional list.
      for (const auto* list : {&s.required, &s.optional})
        for (const auto& c : *list) names.insert(c.hap_type);
      for (const auto& r : hap_required().at(s.service_type))
        EXPECT_TRUE(names.count(r)) << s.service_type << " lacks " << r;
    }
    // Two primaries or none both fail. Services are counted across the whole template, not per
    // service.
    EXPECT_EQ(primaries, 1) << "an accessory has one primary service";
  }
}

// The optional names are compared in file order. The index reads below rely on that order:
// ColorTemperature is at position 3 and Name at position 5.
TEST(ShippedTemplates, LightbulbContent) {
  MapperModel m = shipped_template("Lightbulb");
  ASSERT_EQ(m.service.size(), 1u);
  const auto& s = m.service[0];
  EXPECT_EQ(s.service_type, "Lightbulb");
  EXPECT_TRUE(s.primary);
  std::vector<std::string> optional;
  for (const auto& c : s.optional) optional.push_back(c.hap_type);
  EXPECT_EQ(s.required.at(0).hap_type, "PowerState");
  EXPECT_EQ(optional, (std::vector<std::string>{"Brightness", "CharacteristicValueActiveTransitionCount",
                                                 "CharacteristicValueTransitionControl", "ColorTemperature", "Hue",
                                                 "Name", "Saturation",
                                                 "SupportedCharacteristicValueTransitionConfiguration"}));
  const auto& ct = s.optional[3];
  // ColorTemperature's minimum and its default are both 140, so the default sits on the lower
  // bound.
  EXPECT_TRUE(common::json_equal(*ct.min_value, Json(140)));
  EXPECT_TRUE(common::json_equal(ct.default_value, Json(140)));
  EXPECT_EQ(s.optional[5].max_len, 64);
}

// Only the air conditioner's target mode may be kept unbound: every other
// required characteristic still fails a conversion that cannot bind it.
TEST(ShippedTemplates, OnlyTheHeaterCoolerTargetModeHasAnUnboundValue) {
  // Each unbound value is recorded as type/service/characteristic=value. Comparing the full list
  // pins both which characteristics have one and what their values are.
  std::vector<std::string> unbound;
  for (const auto& type : kTemplateTypes) {
    for (const auto& s : shipped_template(type).service)
      for (const auto* list : {&s.required, &s.optional})
        for (const auto& c : *list)
          if (c.unbound_value) unbound.push_back(type + "/" + s.service_type + "/" + c.hap_type + "=" + c.unbound_value->dump());
  }
  // dump() of an integer 0 gives "0", so a float unbound value (dumped as "0.0") would also fail
  // this comparison.
  EXPECT_EQ(unbound, std::vector<std::string>{"AirConditioner/HeaterCooler/TargetHeaterCoolerState=0"});
}

TEST(ShippedTemplates, FanKeepsFloatsAndIgnoresMinStep) {
  MapperModel m = shipped_template("Fan");
  const auto& s = m.service.at(0);
  // The Fan template uses HomeKit's FanV2 service, which the mapping file also maps back to the
  // core Fan type.
  EXPECT_EQ(s.service_type, "FanV2");
  const auto& active = s.required.at(0);
  EXPECT_EQ(active.hap_type, "Active");
  // Active has no step_value, matching the reader dropping min_step as shown in
  // DefaultsOfOptionalFields.
  EXPECT_FALSE(active.step_value.has_value());
  EXPECT_TRUE(common::json_equal(active.default_value, Json(1)));
  // The second required characteristic is expected to carry a default of 0.0, a max of 100.0 and a
  // step of 1.0.
  const auto& speed = s.required.at(1);
  EXPECT_TRUE(common::json_equal(speed.default_value, Json(0.0)));
  EXPECT_TRUE(common::json_equal(*speed.max_value, Json(100.0)));
  EXPECT_TRUE(common::json_equal(*speed.step_value, Json(1.0)));
}

TEST(ShippedTemplates, ServiceOrderOfMultiServiceTemplates) {
  // Lists (service_type, primary) pairs in file order, so both the order and the primary flag are
  // pinned.
  auto names = [](const MapperModel& m) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& s : m.service) out.emplace_back(s.service_type, s.primary);
    return out;
  };
  using P = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(names(shipped_template("AirPurifier")),
            (P{{"AirPurifier", true}, {"TemperatureSensor", false}, {"HumiditySensor", false}}));
  // This template holds two HumiditySensor services after the primary TemperatureSensor.
  EXPECT_EQ(names(shipped_template("TemperatureHumiditySensor")),
            (P{{"TemperatureSensor", true}, {"HumiditySensor", false}, {"HumiditySensor", false}}));
  MapperModel th = shipped_template("TemperatureHumiditySensor");
  // The two humidity services must carry the same number of optional characteristics.
  ASSERT_EQ(th.service[1].optional.size(), th.service[2].optional.size());
  EXPECT_EQ(th.service[1].required.at(0).hap_type, "CurrentRelativeHumidity");
  EXPECT_EQ(th.service[0].optional.at(0).hap_type, "Name");
}

}  // namespace
}  // namespace qarno::hap::mapper
