// The device-to-HomeKit mapper and virtual accessories (the requests that add
// accessories are in api_test.cpp).

#include "integration/qarno-hap/src/device/virtual_accessory.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/tests/support/fixture_device.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

namespace qarno::hap::mapper::mapper {
namespace {

using core::model::attribute::AttributeType;
using core::model::device::DeviceType;
using core::model::service::ServiceType;
using parser::model::ValueMode;
using test::FixtureDevice;
using ::testing::ElementsAre;
using Json = nlohmann::json;
using Kind = DeviceType::Kind;

// Builds one HapMapper on first use, in a function-local static, and every test shares it so the
// mapping is loaded once. If creation fails, EXPECT_TRUE records the failure in whichever test
// called first.
const HapMapper& mapper() {
  static const HapMapper m = [] {
    auto created = HapMapper::create();
    EXPECT_TRUE(created.has_value());
    return *created;
  }();
  return m;
}

// The model as one JSON value, for whole-model comparisons.
Json describe(const AccessoryModel& m) {
  // Flattens services and characteristics into one JSON array. Each unset optional (attr, min,
  // max, step) becomes JSON null, so two models compare equal only when the same optionals are
  // set. This lets a whole model be compared against another conversion or a literal.
  Json out = Json::array();
  for (const auto& s : m.services) {
    Json chars = Json::array();
    for (const auto& c : s.characteristics)
      chars.push_back({{"iid", c.iid},
                       {"type", c.hap_type},
                       {"format", types::as_str(c.format)},
                       {"default", c.default_value},
                       {"attr", c.attr_id ? Json(*c.attr_id) : Json()},
                       {"min", c.min_value ? *c.min_value : Json()},
                       {"max", c.max_value ? *c.max_value : Json()},
                       {"step", c.step_value ? *c.step_value : Json()}});
    out.push_back({{"iid", s.iid}, {"type", s.hap_type}, {"primary", s.primary}, {"chars", chars}});
  }
  return out;
}

// (hap type, iid) of every characteristic of a service.
std::vector<std::pair<std::string, std::int64_t>> chars_of(const ServiceModel& s) {
  // Keeps the service's characteristic order, so ElementsAre checks both the order and the iid
  // numbering at once.
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& c : s.characteristics) out.emplace_back(c.hap_type, c.iid);
  return out;
}

// Types only, in characteristic order, for checks where the iids are not under test.
std::vector<std::string> char_types(const ServiceModel& s) {
  std::vector<std::string> out;
  for (const auto& c : s.characteristics) out.push_back(c.hap_type);
  return out;
}

const CharacteristicModel& find_char(const AccessoryModel& m, const std::string& type, std::size_t service = 1) {
  for (const auto& c : m.services.at(service).characteristics)
    if (c.hap_type == type) return c;
  throw std::runtime_error("no characteristic " + type);
}

// Whole rendered error text, including the kind prefix that the expected strings begin with.
std::string message_of(const HapError& e) { return e.to_string(); }

// ---- conversion -----------------------------------------------------------

TEST(Convert, LightbulbWithOnlyPowerStateNumbersIidsInBuildOrder) {
  // The fixture device has a name and a single PowerState attribute, the least a Lightbulb
  // conversion accepts.
  FixtureDevice light("mijia.1", Kind::Lightbulb, "台灯");
  auto& power = light.add(ServiceType::Lightbulb, AttributeType::PowerState);
  auto m = mapper()->convert(light);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  // A converted real device uses SyncWrite; the virtual models below use State instead.
  EXPECT_EQ(m->value_mode, ValueMode::SyncWrite);
  ASSERT_EQ(m->services.size(), 2u);

  // The information service always comes first, at iid 1, and its characteristics take 2 to 6.
  const auto& info = m->services[0];
  EXPECT_EQ(info.iid, 1);
  EXPECT_EQ(info.hap_type, "AccessoryInformation");
  EXPECT_FALSE(info.primary);
  EXPECT_FALSE(info.hidden);
  EXPECT_THAT(chars_of(info), ElementsAre(std::pair<std::string, std::int64_t>{"Identify", 2},
                                          std::pair<std::string, std::int64_t>{"Manufacturer", 3},
                                          std::pair<std::string, std::int64_t>{"Model", 4},
                                          std::pair<std::string, std::int64_t>{"Name", 5},
                                          std::pair<std::string, std::int64_t>{"SerialNumber", 6}));
  // Identify is write-only with a false default. Name (index 3) carries the device name with a 64
  // limit and binds no attribute.
  EXPECT_TRUE(common::json_equal(info.characteristics[0].default_value, Json(false)));
  EXPECT_EQ(info.characteristics[0].perms, std::vector<types::Perm>{types::Perm::PairedWrite});
  EXPECT_TRUE(common::json_equal(info.characteristics[3].default_value, Json("台灯")));
  EXPECT_EQ(info.characteristics[3].max_len, 64);
  EXPECT_FALSE(info.characteristics[3].attr_id.has_value());

  const auto& bulb = m->services[1];
  // The bulb's characteristic is numbered 11 and the service itself 12: a service takes its iid
  // after its characteristics. Numbering for it starts at 11 even though the information service
  // stopped at 6.
  EXPECT_EQ(bulb.iid, 12);
  EXPECT_EQ(bulb.hap_type, "Lightbulb");
  EXPECT_TRUE(bulb.primary);
  EXPECT_TRUE(bulb.linked_services.empty());
  EXPECT_THAT(chars_of(bulb), ElementsAre(std::pair<std::string, std::int64_t>{"PowerState", 11}));
  EXPECT_EQ(bulb.characteristics[0].attr_id, power.iid());
  // No event-notification flag is set on a converted characteristic.
  EXPECT_FALSE(bulb.characteristics[0].event_notifications.has_value());
}

TEST(Convert, BoundsComeFromTheAttributeWhenItHasThem) {
  FixtureDevice light("mijia.2", Kind::Lightbulb, "吸顶灯");
  light.add(ServiceType::Lightbulb, AttributeType::PowerState);
  // Brightness is added without a range. ColorTemperature gets range(0, 370, 1), so only that one
  // carries bounds from the device.
  auto& brightness = light.add(ServiceType::Lightbulb, AttributeType::Brightness);
  light.add(ServiceType::Lightbulb, AttributeType::ColorTemperature).range(0, 370, 1);
  auto m = mapper()->convert(light);
  ASSERT_TRUE(m.has_value());
  // Name, Hue, Saturation and the transition characteristics name no core
  // attribute type and are left out.
  EXPECT_THAT(chars_of(m->services[1]), ElementsAre(std::pair<std::string, std::int64_t>{"PowerState", 11},
                                                    std::pair<std::string, std::int64_t>{"Brightness", 12},
                                                    std::pair<std::string, std::int64_t>{"ColorTemperature", 13}));
  // Three characteristics take 11, 12 and 13, so the service follows at 14.
  EXPECT_EQ(m->services[1].iid, 14);

  const auto& b = find_char(*m, "Brightness");  // no bounds: the template's stay
  EXPECT_EQ(b.attr_id, brightness.iid());
  EXPECT_TRUE(common::json_equal(*b.min_value, Json(0)));
  EXPECT_TRUE(common::json_equal(*b.max_value, Json(100)));
  EXPECT_TRUE(b.default_value.is_null());

  // The attribute's minimum becomes both min_value and the default, and 370 becomes the maximum.
  const auto& ct = find_char(*m, "ColorTemperature");  // minimum 0 replaces the default 140
  EXPECT_TRUE(common::json_equal(*ct.min_value, Json(0)));
  EXPECT_TRUE(common::json_equal(ct.default_value, Json(0)));
  EXPECT_TRUE(common::json_equal(*ct.max_value, Json(370)));
}

TEST(Convert, InformationServiceWithEveryOptionalField) {
  FixtureDevice plug("mijia.3", Kind::Outlet, "插座");
  plug.add(ServiceType::Outlet, AttributeType::PowerState);
  // All five optional information fields are set on the device before conversion.
  auto& info = plug.mutable_info();
  info.firmware_revision = "1.0.1";
  info.hardware_revision = "hw2";
  info.product_data = "ABCD";
  info.software_revision = "sw3";
  info.configured_name = "unused";
  auto m = mapper()->convert(plug);
  ASSERT_TRUE(m.has_value());
  // Five base characteristics plus four optional ones make nine, at iids 2 to 10. So of the five
  // optional fields set above, one adds no characteristic.
  EXPECT_EQ(chars_of(m->services[0]).size(), 9u);
  EXPECT_EQ(m->services[0].characteristics.back().iid, 10);
  // Index 7 is the third optional characteristic. ProductData uses the Data format, has no length
  // limit, and keeps the text as given.
  const auto& pd = m->services[0].characteristics[7];
  EXPECT_EQ(pd.hap_type, "ProductData");
  EXPECT_EQ(pd.format, types::Format::Data);
  EXPECT_FALSE(pd.max_len.has_value());
  EXPECT_TRUE(common::json_equal(pd.default_value, Json("ABCD")));
  // Even with the information service reaching iid 10, the primary service's numbering is
  // unchanged and it still lands at 12.
  EXPECT_EQ(m->services[1].iid, 12);
}

// What each supported device type becomes when its device has the
// attributes a Mi Home device of that type maps to.
TEST(Convert, FixtureDevicesOfEverySupportedType) {
  // attrs are added to the fixture in order. services lists, for each expected service after the
  // information one, its HAP type and its characteristic types in order.
  struct Case {
    Kind kind;
    std::vector<std::pair<ServiceType, AttributeType>> attrs;
    std::vector<std::pair<std::string, std::vector<std::string>>> services;  // after the information service
  };
  using S = ServiceType;
  using A = AttributeType;
  // AirConditioner gains CurrentHeaterCoolerState and TargetHeaterCoolerState without such
  // attributes on the device. TemperatureHumiditySensor yields one temperature service and two
  // humidity services.
  const std::vector<Case> cases = {
      {Kind::Lightbulb,
       {{S::Lightbulb, A::PowerState}, {S::Lightbulb, A::Brightness}, {S::Lightbulb, A::ColorTemperature}},
       {{"Lightbulb", {"PowerState", "Brightness", "ColorTemperature"}}}},
      {Kind::Outlet, {{S::Outlet, A::PowerState}}, {{"Outlet", {"PowerState"}}}},
      {Kind::Fan,
       {{S::Fan, A::Active}, {S::Fan, A::RotationSpeed}},
       {{"FanV2", {"Active", "RotationSpeed"}}}},
      {Kind::WindowCovering,
       {{S::WindowCovering, A::CurrentPosition},
        {S::WindowCovering, A::TargetPosition},
        {S::WindowCovering, A::PositionState}},
       {{"WindowCovering", {"CurrentPosition", "TargetPosition", "PositionState"}}}},
      {Kind::AirPurifier,
       {{S::AirPurifier, A::Active},
        {S::AirPurifier, A::RotationSpeed},
        {S::AirPurifier, A::AirParticulateDensity},
        {S::TemperatureSensor, A::CurrentTemperature},
        {S::HumiditySensor, A::CurrentRelativeHumidity}},
       {{"AirPurifier", {"Active", "RotationSpeed", "AirParticulateDensity"}},
        {"TemperatureSensor", {"CurrentTemperature"}},
        {"HumiditySensor", {"CurrentRelativeHumidity"}}}},
      {Kind::AirConditioner,
       {{S::AirConditioner, A::Active}, {S::AirConditioner, A::CurrentTemperature}, {S::AirConditioner, A::RotationSpeed}},
       {{"HeaterCooler",
         {"Active", "CurrentHeaterCoolerState", "TargetHeaterCoolerState", "CurrentTemperature", "RotationSpeed"}}}},
      {Kind::TemperatureHumiditySensor,
       {{S::TemperatureHumiditySensor, A::CurrentTemperature},
        {S::TemperatureHumiditySensor, A::CurrentRelativeHumidity}},
       {{"TemperatureSensor", {"CurrentTemperature"}},
        {"HumiditySensor", {"CurrentRelativeHumidity"}},
        {"HumiditySensor", {"CurrentRelativeHumidity"}}}},
  };
  // The same did is reused for each case; each case builds a fresh fixture and a separate model.
  for (const auto& c : cases) {
    DeviceType type(c.kind);
    SCOPED_TRACE(type.to_string());
    FixtureDevice d("mijia.fx", type, "fixture");
    for (auto [s, a] : c.attrs) d.add(s, a);
    auto m = mapper()->convert(d);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    // The + 1 accounts for the information service, which is not listed in the cases.
    ASSERT_EQ(m->services.size(), c.services.size() + 1);
    int primaries = 0;
    for (std::size_t i = 0; i < c.services.size(); ++i) {
      EXPECT_EQ(m->services[i + 1].hap_type, c.services[i].first);
      EXPECT_EQ(char_types(m->services[i + 1]), c.services[i].second);
      primaries += m->services[i + 1].primary;
    }
    // Exactly one non-information service may be primary, counted by adding the bools.
    EXPECT_EQ(primaries, 1);
    // Two conversions of one device give the same model.
    EXPECT_EQ(describe(*m), describe(*mapper()->convert(d)));
  }
}

// A mode is never the power attribute: choosing Auto must not switch the
// unit off, nor Heat or Cool switch it on. The target mode binds the core
// target mode, else the Mi Home mode (current state, 0-2 after its
// converter), else stays unbound at Auto alone. Power and the current state
// keep the power attribute.
TEST(Convert, HeaterCoolerTargetModeIsNeverThePowerAttribute) {
  using A = AttributeType;
  // Active becomes attr.1 and CurrentTemperature attr.2, so the attributes listed here are
  // numbered from attr.3 in the order given.
  struct Case {
    const char* name;
    std::vector<A> attrs;  // after Active and CurrentTemperature; ids attr.3, attr.4, ...
    std::optional<std::string> target;  // the attribute bound, none: unbound
  };
  // With both mode attributes present, CurrentHeaterCoolerState is attr.3 and
  // TargetHeaterCoolerState attr.4, and the target binds attr.4. With only one of them, it is
  // attr.3 and binds. With no mode attribute the target stays unbound.
  const std::vector<Case> cases = {
      {"both modes", {A::CurrentHeaterCoolerState, A::TargetHeaterCoolerState}, "mijia.ac.attr.4"},
      {"target mode", {A::TargetHeaterCoolerState}, "mijia.ac.attr.3"},
      {"Mi Home mode", {A::CurrentHeaterCoolerState}, "mijia.ac.attr.3"},
      {"no mode", {A::RotationSpeed}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDevice ac("mijia.ac", Kind::AirConditioner, "空调");
    auto& power = ac.add(ServiceType::AirConditioner, A::Active);
    ac.add(ServiceType::AirConditioner, A::CurrentTemperature);
    for (A a : c.attrs) ac.add(ServiceType::AirConditioner, a);
    auto m = mapper()->convert(ac);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    // Active and CurrentHeaterCoolerState bind the power attribute even when a
    // CurrentHeaterCoolerState attribute exists on the device.
    EXPECT_EQ(find_char(*m, "Active").attr_id, power.iid());
    EXPECT_EQ(find_char(*m, "CurrentHeaterCoolerState").attr_id, power.iid());

    const auto& target = find_char(*m, "TargetHeaterCoolerState");
    // Active takes 11 and CurrentHeaterCoolerState 12, so the target is always 13.
    EXPECT_EQ(target.iid, 13);  // in template order whether bound or not
    EXPECT_EQ(target.attr_id, c.target);
    EXPECT_EQ(target.perms, (std::vector<types::Perm>{types::Perm::Events, types::Perm::PairedRead,
                                                      types::Perm::PairedWrite}));
    if (c.target) {
      // A bound target offers all three modes, 0 to 2.
      EXPECT_EQ(target.valid_values, (std::vector<Json>{0, 1, 2}));
      EXPECT_TRUE(common::json_equal(*target.max_value, Json(2)));
    } else {
      // One mode and nothing else to choose.
      EXPECT_EQ(target.valid_values, std::vector<Json>{0});
      EXPECT_TRUE(common::json_equal(target.default_value, Json(0)));
      EXPECT_TRUE(common::json_equal(*target.min_value, Json(0)));
      EXPECT_TRUE(common::json_equal(*target.max_value, Json(0)));
    }
  }
}

// Kept unbound only where the template says so: the air conditioner without
// its required temperature, or without power, still fails.
TEST(Convert, HeaterCoolerOtherRequiredCharacteristicsStillFail) {
  // Each case has one of the two required attributes plus a mode attribute. The mode attribute
  // must not stand in for the missing one, and the message names what is absent.
  struct Case {
    AttributeType present;
    std::string message;
  };
  const std::vector<Case> cases = {
      {AttributeType::Active, "通用异常 Miss must attr CurrentTemperature"},
      {AttributeType::CurrentTemperature, "通用异常 Miss must attr Active"},
  };
  for (const auto& c : cases) {
    FixtureDevice ac("mijia.ac", Kind::AirConditioner, "空调");
    ac.add(ServiceType::AirConditioner, c.present);
    ac.add(ServiceType::AirConditioner, AttributeType::CurrentHeaterCoolerState);
    auto m = mapper()->convert(ac);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().to_string(), c.message);
  }
}

// A template characteristic with an unbound value, and none of the device's
// attributes fitting: kept, unbound, at that value; its iid taken in turn.
TEST(ToChar, UnboundValueKeepsTheCharacteristicWhenNoAttributeFits) {
  // The fan has only RotationSpeed, at attr.1. The hand-built template for TargetFanState has an
  // unbound value of 1 and a preset attr_id.
  FixtureDevice fan("mijia.fan", Kind::Fan, "风扇");
  fan.add(ServiceType::Fan, AttributeType::RotationSpeed);
  MapperCharacteristicModel t;
  t.hap_type = "TargetFanState";
  t.format = types::Format::UInt8;
  t.perms = {types::Perm::PairedRead, types::Perm::PairedWrite};
  t.valid_values = std::vector<Json>{0, 1};
  t.unbound_value = 1;
  t.attr_id = "from.the.template";
  IidCounter counter;
  // Consumes the first iid so this call must get 2, showing to_char takes its iid from the shared
  // counter.
  counter.next();
  auto c = mapper()->to_char(counter, "FanV2", t, fan);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->iid, 2);
  // The template's own attr_id is dropped, not carried into an unbound characteristic.
  EXPECT_FALSE(c->attr_id.has_value());
  // valid_values narrows from {0, 1} to the unbound value alone, which also becomes the default.
  EXPECT_EQ(c->valid_values, std::vector<Json>{1});
  EXPECT_TRUE(common::json_equal(c->default_value, Json(1)));
  EXPECT_FALSE(c->min_value.has_value());  // no range in the template, none made up
  EXPECT_FALSE(c->max_value.has_value());

  // The service must still be there: an unbound value does not stand in for it.
  auto missing = mapper()->to_char(counter, "HeaterCooler", t, fan);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "通用异常 svc_list 中无匹配映射: HeaterCooler");
  // A fitting attribute is bound as ever.
  t.hap_type = "RotationSpeed";
  auto bound = mapper()->to_char(counter, "FanV2", t, fan);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->attr_id, "mijia.fan.attr.1");
  EXPECT_EQ(bound->valid_values, (std::vector<Json>{0, 1}));
}

// One temperature attribute and one humidity attribute feed three services. The humidity attribute
// is bound in both humidity services, at indexes 2 and 3.
TEST(Convert, TemperatureHumidityServiceFeedsBothSensorServices) {
  FixtureDevice th("mijia.th", Kind::TemperatureHumiditySensor, "温湿度计");
  auto& t = th.add(ServiceType::TemperatureHumiditySensor, AttributeType::CurrentTemperature);
  auto& h = th.add(ServiceType::TemperatureHumiditySensor, AttributeType::CurrentRelativeHumidity);
  auto m = mapper()->convert(th);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(find_char(*m, "CurrentTemperature", 1).attr_id, t.iid());
  EXPECT_EQ(find_char(*m, "CurrentRelativeHumidity", 2).attr_id, h.iid());
  EXPECT_EQ(find_char(*m, "CurrentRelativeHumidity", 3).attr_id, h.iid());
}

TEST(Convert, AirPurifierWithoutTemperatureFailsWithOneLogLine) {
  // LogCapture collects log lines by target, so the lines logged by this conversion can be
  // checked.
  qarno::testing::LogCapture log;
  FixtureDevice p("mijia.ap", Kind::AirPurifier, "净化器");
  p.add(ServiceType::AirPurifier, AttributeType::Active);
  // The purifier has only Active, so the TemperatureSensor service's required CurrentTemperature
  // has nothing to bind.
  auto m = mapper()->convert(p);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), HapError::Kind::AnyhowError);
  EXPECT_EQ(message_of(m.error()), "通用异常 svc_list 中无匹配映射: TemperatureSensor");
  // A failing required characteristic writes exactly one ERROR line, naming the service and the
  // characteristic and quoting the returned error.
  EXPECT_THAT(log.lines_of("qarno_hap::mapper::mapper"),
              ElementsAre("ERROR 构建svc:TemperatureSensor,必要属性CurrentTemperature失败:通用异常 svc_list 中无匹配映射: "
                          "TemperatureSensor"));
}

TEST(Convert, LightbulbWithoutPowerStateLogsTheRequiredFailure) {
  qarno::testing::LogCapture log;
  FixtureDevice light("mijia.4", Kind::Lightbulb, "灯");
  // Brightness alone leaves the required PowerState unbound; the same text is both returned and
  // logged.
  light.add(ServiceType::Lightbulb, AttributeType::Brightness);
  auto m = mapper()->convert(light);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().to_string(), "通用异常 Miss must attr PowerState");
  EXPECT_THAT(log.lines_of("qarno_hap::mapper::mapper"),
              ElementsAre("ERROR 构建svc:Lightbulb,必要属性PowerState失败:通用异常 Miss must attr PowerState"));
}

TEST(Convert, DeviceTypesWithoutTemplate) {
  struct Case {
    DeviceType type;
    std::string message;
  };
  // Sensor fails with its own message, while Unknown and a custom type share the other one, which
  // ends with the type's name.
  const std::vector<Case> cases = {
      {Kind::Sensor, "通用异常 该设备类型不支持:Sensor"},
      {Kind::Unknown, "通用异常 Device type not supported Unknown"},
      {DeviceType::custom("Robot"), "通用异常 Device type not supported Robot"},
  };
  for (const auto& c : cases) {
    FixtureDevice d("mijia.x", c.type, "x");
    // Each device gets an attribute, so the failure comes from the device type and not from
    // missing attributes.
    d.add(ServiceType::Lightbulb, AttributeType::PowerState);
    auto m = mapper()->convert(d);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(message_of(m.error()), c.message);
  }
}

// Every case below fails at a different selection step against a fan that has only RotationSpeed.
TEST(ToChar, SelectionFailuresTakeNoIid) {
  FixtureDevice fan("mijia.fan", Kind::Fan, "风扇");
  fan.add(ServiceType::Fan, AttributeType::RotationSpeed);
  auto tmpl = [](std::string hap_type) {
    MapperCharacteristicModel t;
    t.hap_type = std::move(hap_type);
    t.format = types::Format::UInt8;
    return t;
  };
  struct Case {
    std::string service;
    std::string characteristic;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HeaterCooler", "RotationSpeed", "svc_list 中无匹配映射: HeaterCooler"},
      {"Lamp", "RotationSpeed", "未找到可对应的服务:Lamp"},
      {"Outlet", "RotationSpeed", "svc_list 中无同名映射: Outlet"},
      {"FanV2", "CurrentHeaterCoolerState", "设备上无匹配属性: CurrentHeaterCoolerState"},
      {"FanV2", "Hue", "Matching variant not found"},
      {"FanV2", "Active", "Miss must attr Active"},
  };
  // One counter is shared by all failing calls. The later successful call still gets iid 1, which
  // shows a failure consumes no iid.
  IidCounter counter;
  for (const auto& c : cases) {
    auto r = mapper()->to_char(counter, c.service, tmpl(c.characteristic), fan);
    ASSERT_FALSE(r.has_value()) << c.message;
    // The expected texts omit the kind prefix, which is added here.
    EXPECT_EQ(r.error().to_string(), "通用异常 " + c.message);
  }
  // The unmapped service name "Fan" is itself a core service type.
  auto ok = mapper()->to_char(counter, "Fan", tmpl("RotationSpeed"), fan);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->iid, 1);
}

TEST(HapMapperCreate, UnreadableMappingIsATomlParseError) {
  // A device_type table with no fields fails, and the TOML error says which field is missing.
  auto m = HapMapper::from_mapping_text("[device_type]\n");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), HapError::Kind::TomlParseError);
  EXPECT_THAT(m.error().to_string(), ::testing::StartsWith("TomlParseError "));
  EXPECT_THAT(m.error().to_string(), ::testing::HasSubstr("missing field `attr_type`"));
}

// ---- virtual accessory models ---------------------------------------------

TEST(VirtualModel, LightbulbSevenAsInTheExample) {
  // A virtual Lightbulb with id 7 uses State value mode, unlike a converted device.
  auto m = mapper()->build_virtual_accessory_model(Kind::Lightbulb, 7);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->value_mode, ValueMode::State);
  ASSERT_EQ(m->services.size(), 2u);
  const auto& info = m->services[0];
  // The information service alone is wrapped in an AccessoryModel so describe can render it. The
  // serial number is the id as text, and a FirmwareRevision is added at iid 7.
  EXPECT_EQ(describe(AccessoryModel{{info}, ValueMode::State})[0]["chars"],
            Json::parse(R"([
    {"iid":2,"type":"Identify","format":"bool","default":false,"attr":null,"min":null,"max":null,"step":null},
    {"iid":3,"type":"Manufacturer","format":"string","default":"Qarno","attr":null,"min":null,"max":null,"step":null},
    {"iid":4,"type":"Model","format":"string","default":"virtual","attr":null,"min":null,"max":null,"step":null},
    {"iid":5,"type":"Name","format":"string","default":"Virtual Lightbulb","attr":null,"min":null,"max":null,"step":null},
    {"iid":6,"type":"SerialNumber","format":"string","default":"7","attr":null,"min":null,"max":null,"step":null},
    {"iid":7,"type":"FirmwareRevision","format":"string","default":"v1.0.0","attr":null,"min":null,"max":null,"step":null}])"));

  const auto& bulb = m->services[1];
  // The nine Lightbulb characteristics take 11 to 19, so the service is 20.
  EXPECT_EQ(bulb.iid, 20);
  EXPECT_TRUE(bulb.primary);
  // Every template characteristic is present, including those a converted device leaves out. Each
  // gets a default: false, 0, 140, an empty string or an empty array.
  const std::vector<std::pair<std::string, Json>> expected = {
      {"PowerState", false},
      {"Brightness", 0},
      {"CharacteristicValueActiveTransitionCount", 0},
      {"CharacteristicValueTransitionControl", Json::array()},
      {"ColorTemperature", 140},
      {"Hue", 0},
      {"Name", ""},
      {"Saturation", 0},
      {"SupportedCharacteristicValueTransitionConfiguration", Json::array()},
  };
  ASSERT_EQ(bulb.characteristics.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = bulb.characteristics[i];
    SCOPED_TRACE(c.hap_type);
    EXPECT_EQ(c.hap_type, expected[i].first);
    // Characteristic i has iid 11 + i and binds attr_id "hap.virtual.<id>.<iid>". For example, i =
    // 4 is ColorTemperature at iid 15, bound to "hap.virtual.7.15".
    EXPECT_EQ(c.iid, static_cast<std::int64_t>(11 + i));
    EXPECT_TRUE(common::json_equal(c.default_value, expected[i].second)) << c.default_value;
    EXPECT_EQ(c.attr_id, "hap.virtual.7." + std::to_string(11 + i));
  }
}

TEST(VirtualModel, DefaultsByTemplateAndFormat) {
  // Defaults follow the template or the format: Active starts at 1, RotationSpeed at the float
  // 0.0, and CurrentFanState at 0.
  auto fan = mapper()->build_virtual_accessory_model(Kind::Fan, 3);
  ASSERT_TRUE(fan.has_value());
  EXPECT_TRUE(common::json_equal(find_char(*fan, "Active").default_value, Json(1)));
  EXPECT_TRUE(common::json_equal(find_char(*fan, "RotationSpeed").default_value, Json(0.0)));
  EXPECT_TRUE(common::json_equal(find_char(*fan, "CurrentFanState").default_value, Json(0)));

  // A negative id is used as given in attribute ids, as in "hap.virtual.-4.11".
  auto ac = mapper()->build_virtual_accessory_model(Kind::AirConditioner, -4);
  ASSERT_TRUE(ac.has_value());
  EXPECT_TRUE(common::json_equal(find_char(*ac, "CoolingThresholdTemperature").default_value, Json(10)));
  EXPECT_EQ(find_char(*ac, "Active").attr_id, "hap.virtual.-4.11");
  // A virtual unit stores any mode: its target mode keeps all three.
  EXPECT_EQ(find_char(*ac, "TargetHeaterCoolerState").attr_id, "hap.virtual.-4.13");
  EXPECT_EQ(find_char(*ac, "TargetHeaterCoolerState").valid_values, (std::vector<Json>{0, 1, 2}));

  auto wc = mapper()->build_virtual_accessory_model(Kind::WindowCovering, 5);
  ASSERT_TRUE(wc.has_value());
  // A window covering starts with PositionState 2 and HoldPosition false.
  EXPECT_TRUE(common::json_equal(find_char(*wc, "PositionState").default_value, Json(2)));
  EXPECT_TRUE(common::json_equal(find_char(*wc, "HoldPosition").default_value, Json(false)));
}

// For each kind with a template, the virtual model has one service per template service plus the
// information service. Each service has all its required and optional characteristics, none with a
// null default.
TEST(VirtualModel, EveryVirtualTypeGetsEveryTemplateCharacteristic) {
  for (Kind kind : {Kind::Lightbulb, Kind::Outlet, Kind::Fan, Kind::WindowCovering, Kind::AirPurifier,
                    Kind::AirConditioner, Kind::TemperatureHumiditySensor}) {
    DeviceType type(kind);
    SCOPED_TRACE(type.to_string());
    auto m = mapper()->build_virtual_accessory_model(type, 42);
    ASSERT_TRUE(m.has_value());
    auto tmpl = mapper()->get_mapper_model(type);
    ASSERT_TRUE(tmpl.has_value());
    ASSERT_EQ(m->services.size(), tmpl->service.size() + 1);
    // One set spans characteristics and services of every non-information service, so any iid
    // reused anywhere among them fails the insert.
    std::set<std::int64_t> iids;
    for (std::size_t i = 0; i < tmpl->service.size(); ++i) {
      const auto& s = m->services[i + 1];
      EXPECT_EQ(s.characteristics.size(), tmpl->service[i].required.size() + tmpl->service[i].optional.size());
      for (const auto& c : s.characteristics) {
        EXPECT_TRUE(iids.insert(c.iid).second);
        EXPECT_FALSE(c.default_value.is_null()) << c.hap_type;
      }
      EXPECT_TRUE(iids.insert(s.iid).second);
    }
  }
}

TEST(VirtualModel, UnknownServiceTypeIsAnEnumParseError) {
  // Lamp is not a service type, so building a virtual service from this template fails with an
  // EnumParseError.
  MapperServiceModel s;
  s.primary = true;
  s.service_type = "Lamp";
  IidCounter counter;
  auto r = mapper()->to_virtual_service(counter, s, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HapError::Kind::EnumParseError);
  // Sensor has no template, so no virtual model can be built for it.
  EXPECT_FALSE(mapper()->build_virtual_accessory_model(Kind::Sensor, 1).has_value());
}

// ---- virtual devices ------------------------------------------------------

using core::model::attribute::AttributeAccess;
using device::virtual_accessory::build_hap_virtual_device;

// The accessory a bridge builds from a model file.
accessory::Accessory served(const AccessoryModel& model, std::int64_t aid) {
  // Each model service is converted into a service object under the given aid; the accessory is
  // then created with the model's value mode.
  accessory::objects::AccessoryObject object;
  object.aid = aid;
  for (const auto& s : model.services) object.services.push_back(accessory::accessory::to_service_object(s).value());
  return accessory::Accessory::create(aid, std::move(object), model.value_mode);
}

accessory::Accessory virtual_accessory(Kind kind, std::int64_t aid) {
  // The same number serves as both the virtual id in the model and the accessory's aid.
  return served(mapper()->build_virtual_accessory_model(kind, aid).value(), aid);
}

TEST(VirtualDevice, LightbulbSeven) {
  // The device id comes from the aid, the domain is virtual, and name, manufacturer, model and
  // serial come from the information service.
  auto built = build_hap_virtual_device(virtual_accessory(Kind::Lightbulb, 7));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto& d = **built;
  EXPECT_EQ(d.did(), "hap.virtual.7");
  EXPECT_EQ(d.device_type(), DeviceType(Kind::Lightbulb));
  EXPECT_EQ(d.domain(), "virtual");
  core::model::device::DeviceInfo info;
  info.name = "Virtual Lightbulb";
  info.manufacturer = "Qarno";
  info.model = "virtual";
  info.serial_number = "7";
  EXPECT_EQ(d.info(), info);

  // The nine Lightbulb characteristics; the information service gives none.
  ASSERT_EQ(d.attributes().size(), 9u);
  auto power = d.get_attribute("hap.virtual.7.11");
  ASSERT_NE(power, nullptr);
  EXPECT_EQ(power->attr_type(), AttributeType::PowerState);
  // Access is listed as Notify, Read, Write, and the default is taken from the characteristic.
  EXPECT_EQ(power->access(), (std::vector<AttributeAccess>{AttributeAccess::Notify, AttributeAccess::Read,
                                                           AttributeAccess::Write}));
  EXPECT_TRUE(common::json_equal(power->default_value(), Json(false)));
  EXPECT_EQ(d.get_attribute("hap.virtual.7.12")->attr_type(), AttributeType::Brightness);
  EXPECT_EQ(d.get_attribute("hap.virtual.7.15")->attr_type(), AttributeType::ColorTemperature);
  EXPECT_TRUE(common::json_equal(d.get_attribute("hap.virtual.7.15")->default_value(), Json(140)));
  // Hue has no core attribute type and so becomes Unknown. Iid 19 is read-only. Iid 20 is the
  // service, not an attribute, so no attribute is found for it.
  EXPECT_EQ(d.get_attribute("hap.virtual.7.16")->attr_type(), AttributeType::Unknown);  // Hue
  EXPECT_EQ(d.get_attribute("hap.virtual.7.19")->access(), std::vector<AttributeAccess>{AttributeAccess::Read});
  EXPECT_EQ(d.get_attribute("hap.virtual.7.20"), nullptr);
  EXPECT_FALSE(power->max_value().has_value());
  EXPECT_EQ(power->value_mode(), core::model::attribute::AttributeValueMode::State);

  // All nine attributes sit in one service named "default". Still, lookups by PowerState type
  // return nothing, both by service and by type.
  auto services = d.services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, "default");
  EXPECT_EQ(services[0].service_type, ServiceType::Lightbulb);
  EXPECT_EQ(services[0].attributes.size(), 9u);
  EXPECT_TRUE(d.get_attributes_by_type(ServiceType::Lightbulb, AttributeType::PowerState).empty());
  EXPECT_TRUE(d.get_attributes_by_type(AttributeType::PowerState).empty());
}

TEST(VirtualDevice, TypesAndAttributesOfEveryVirtualKind) {
  struct Case {
    Kind kind;
    ServiceType service;
    // Characteristic types not listed here must become Unknown attributes.
    std::map<std::string, AttributeType> typed;  // characteristics with a core attribute type
  };
  using A = AttributeType;
  const std::vector<Case> cases = {
      {Kind::Outlet, ServiceType::Outlet, {{"PowerState", A::PowerState}}},
      {Kind::Fan, ServiceType::Fan, {{"Active", A::Active}, {"RotationSpeed", A::RotationSpeed}}},
      {Kind::WindowCovering,
       ServiceType::WindowCovering,
       {{"CurrentPosition", A::CurrentPosition}, {"TargetPosition", A::TargetPosition}, {"PositionState", A::PositionState}}},
      {Kind::AirPurifier,
       ServiceType::AirPurifier,
       {{"Active", A::Active},
        {"RotationSpeed", A::RotationSpeed},
        {"AirParticulateDensity", A::AirParticulateDensity},
        {"CurrentTemperature", A::CurrentTemperature},
        {"CurrentRelativeHumidity", A::CurrentRelativeHumidity}}},
      {Kind::AirConditioner,
       ServiceType::AirConditioner,
       {{"Active", A::Active},
        {"CurrentHeaterCoolerState", A::CurrentHeaterCoolerState},
        {"TargetHeaterCoolerState", A::TargetHeaterCoolerState},
        {"CurrentTemperature", A::CurrentTemperature},
        {"RotationSpeed", A::RotationSpeed}}},
      {Kind::TemperatureHumiditySensor,
       ServiceType::TemperatureHumiditySensor,
       {{"CurrentTemperature", A::CurrentTemperature}, {"CurrentRelativeHumidity", A::CurrentRelativeHumidity}}},
  };
  for (const auto& c : cases) {
    DeviceType type(c.kind);
    SCOPED_TRACE(type.to_string());
    // Id 9 is used for both the model and the accessory; model is kept so its characteristics can
    // be checked against the built device.
    AccessoryModel model = mapper()->build_virtual_accessory_model(type, 9).value();
    auto built = build_hap_virtual_device(served(model, 9));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ((*built)->device_type(), type);
    EXPECT_EQ((*built)->services().at(0).service_type, c.service);
    std::size_t bound = 0;
    for (std::size_t i = 1; i < model.services.size(); ++i) {
      for (const auto& ch : model.services[i].characteristics) {
        ++bound;
        // Every characteristic of a non-information service must resolve to an attribute, through
        // the attr_id it was given, with the same default.
        auto attr = (*built)->get_attribute(*ch.attr_id);
        ASSERT_NE(attr, nullptr) << ch.hap_type;
        auto it = c.typed.find(ch.hap_type);
        EXPECT_EQ(attr->attr_type(), it == c.typed.end() ? A::Unknown : it->second) << ch.hap_type;
        EXPECT_TRUE(common::json_equal(attr->default_value(), ch.default_value)) << ch.hap_type;
      }
    }
    // Every characteristic has its own id (the two humidity services too).
    EXPECT_EQ((*built)->attributes().size(), bound);
  }
}

TEST(VirtualDevice, AccessAndRefusedAccessories) {
  using types::Perm;
  // Neither perm maps to an access, and the result is Read alone.
  EXPECT_EQ(device::virtual_accessory::access_of({Perm::AdditionalAuthorization, Perm::Hidden}),
            std::vector<AttributeAccess>{AttributeAccess::Read});
  // Write and Notify follow the perm order, and Read is not added when a perm maps to an access.
  EXPECT_EQ(device::virtual_accessory::access_of({Perm::PairedWrite, Perm::Events}),
            (std::vector<AttributeAccess>{AttributeAccess::Write, AttributeAccess::Notify}));

  AccessoryModel model = mapper()->build_virtual_accessory_model(Kind::Lightbulb, 7).value();
  // The row's own id names the device when the bridge gives it.
  EXPECT_EQ((*build_hap_virtual_device(served(model, 2), 7))->did(), "hap.virtual.7");

  // Without a primary service the device cannot be built. Restoring primary but renaming the
  // service to Switch fails with a different message.
  model.services[1].primary = false;
  auto none = build_hap_virtual_device(served(model, 7));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "通用异常 virtual accessory: no primary service");

  model.services[1].primary = true;
  model.services[1].hap_type = "Switch";
  auto sw = build_hap_virtual_device(served(model, 7));
  ASSERT_FALSE(sw.has_value());
  EXPECT_EQ(sw.error().to_string(), "通用异常 unsupported virtual primary service Switch");
}

}  // namespace
}  // namespace qarno::hap::mapper::mapper
