// A Mi Home air conditioner from its MIoT specification to the HomeKit
// accessory a bridge serves: the Mi Home mapping rule and device model, the
// HomeKit mapper, and a controller's reads and writes through the endpoints,
// the device played on the core bus. Choosing a mode must never reach the
// power property.

#include "integration/qarno-hap/src/accessory/accessory.hpp"
#include "integration/qarno-hap/src/mapper/mapper.hpp"
#include "integration/qarno-hap/tests/endpoint_connection.hpp"
#include "integration/qarno-hap/tests/harness/loopback_bridge.hpp"
#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/mapper/mapper.hpp"
#include "integration/qarno-mijia/src/spec/mapping_model.hpp"
#include "integration/qarno-mijia/src/spec/types.hpp"
#include "qarno-common/src/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qarno::hap::test {
namespace {

using core::model::device::DeviceType;
using mapper::parser::model::AccessoryModel;
using mapper::parser::model::CharacteristicModel;
using codec::http::HttpStatusCode;
using Json = nlohmann::json;

constexpr const char* kXiaomiDid = "660071";
const std::string kDid = std::string("mijia.") + kXiaomiDid;
const std::string kPower = kDid + ".attr.2.1";
const std::string kMode = kDid + ".attr.2.2";
const std::string kTemperature = kDid + ".attr.3.1";

// An air conditioner as the specification service describes one: switch,
// mode and target temperature in its air-conditioner service, the room
// temperature in an environment service. The mode's values 2 to 5 are what
// the Mi Home heater-cooler converter reads.
std::string spec_text(bool with_mode) {
  const std::string mode = R"(
       {"iid": 2, "type": "urn:miot-spec-v2:property:mode:00000008:qarno-ac1:1", "description": "Mode",
        "format": "uint8", "access": ["read", "write", "notify"],
        "value-list": [{"value": 2, "description": "Dry"}, {"value": 3, "description": "Cool"},
                       {"value": 4, "description": "Auto"}, {"value": 5, "description": "Heat"}]},)";
  return std::string(R"({
  "type": "urn:miot-spec-v2:device:air-conditioner:0000A004:qarno-ac1:1", "description": "Air Conditioner",
  "services": [
    {"iid": 1, "type": "urn:miot-spec-v2:service:device-information:00007801:qarno-ac1:1", "description": "info",
     "properties": [{"iid": 1, "type": "urn:miot-spec-v2:property:manufacturer:00000001:qarno-ac1:1",
                     "description": "m", "access": ["read"]}]},
    {"iid": 2, "type": "urn:miot-spec-v2:service:air-conditioner:0000780F:qarno-ac1:1", "description": "AC",
     "properties": [
       {"iid": 1, "type": "urn:miot-spec-v2:property:on:00000006:qarno-ac1:1", "description": "Switch",
        "format": "bool", "access": ["read", "write", "notify"]},)") +
         (with_mode ? mode : "") + R"(
       {"iid": 3, "type": "urn:miot-spec-v2:property:target-temperature:00000021:qarno-ac1:1",
        "description": "Target Temperature", "format": "float", "access": ["read", "write", "notify"],
        "unit": "celsius", "value-range": [16, 31, 0.5]}]},
    {"iid": 3, "type": "urn:miot-spec-v2:service:environment:0000780A:qarno-ac1:1", "description": "Environment",
     "properties": [
       {"iid": 1, "type": "urn:miot-spec-v2:property:temperature:00000020:qarno-ac1:1", "description": "T",
        "format": "float", "access": ["read", "notify"], "unit": "celsius"}]}]})";
}

// The Mi Home mapping rule of such a unit: the switch is the power, the
// mode the heater-cooler state.
constexpr const char* kRule = R"(
[device]
spec_type = "air-conditioner"
device_type = "AirConditioner"

[[services]]
mi_service_spec_type = "air-conditioner"
service_type = "AirConditioner"
[[services.attributes]]
mi_property_spec_type = "on"
attribute_type = "Active"
[[services.attributes]]
mi_property_spec_type = "mode"
attribute_type = "CurrentHeaterCoolerState"

[[services]]
mi_service_spec_type = "environment"
service_type = "AirConditioner"
[[services.attributes]]
mi_property_spec_type = "temperature"
attribute_type = "CurrentTemperature"
)";

std::shared_ptr<mijia::device::MiotDeviceEntity> air_conditioner(bool with_mode) {
  auto spec = mijia::spec::SpecInfo::from_json_text(spec_text(with_mode));
  if (!spec) throw std::runtime_error("spec: " + spec.error());
  auto rule = mijia::spec::DeviceMappingModel::from_toml(kRule);
  if (!rule) throw std::runtime_error("rule: " + rule.error().to_string());
  auto services = mijia::mapper::services_from_mapping(mijia::mapper::attrs_from_device_mapping(*spec, kXiaomiDid, *rule));
  return mijia::device::MiotDeviceEntity::create(
      std::make_shared<const std::string>(kXiaomiDid), "group", std::make_shared<const std::string>("gateway"),
      {.name = "客厅空调", .manufacturer = "Xiaomi", .model = "qarno.aircondition.ac1", .serial_number = kDid},
      DeviceType::Kind::AirConditioner, std::move(services), 0);
}

const CharacteristicModel& find_char(const AccessoryModel& m, const std::string& type) {
  for (const auto& c : m.services.at(1).characteristics)
    if (c.hap_type == type) return c;
  throw std::runtime_error("no characteristic " + type);
}

// The characteristic iids of the heater-cooler service (the information
// service takes 1 to 10).
constexpr int kActive = 11, kCurrentState = 12, kTargetState = 13, kCurrentTemperature = 14;

// The unit converted by the hub's mapper and served as accessory 2 of a
// bridge; its Mi Home device registered with the core, its properties held
// by the fake devices in core units (power 1 = on, mode 0 Auto, 1 Heat,
// 2 Cool).
class MiHomeAirConditioner : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    device_ = air_conditioner(GetParam());
    auto mapper = mapper::mapper::HapMapper::create();
    ASSERT_TRUE(mapper.has_value());
    auto model = (*mapper)->convert(*device_);
    ASSERT_TRUE(model.has_value()) << model.error().to_string();
    model_ = std::move(*model);

    host_.devices().set_value(kPower, 1);
    if (GetParam()) host_.devices().set_value(kMode, 1);
    host_.devices().set_value(kTemperature, 26.5);
    core::model::device::DevicePtr device = device_;
    boost::asio::co_spawn(host_.core().executor(), host_.core().devices().register_form_entity(device),
                          boost::asio::use_future)
        .get();

    accessory::objects::AccessoryObject object;
    object.aid = 2;
    for (const auto& s : model_.services) object.services.push_back(accessory::accessory::to_service_object(s).value());
    auto map = std::make_shared<accessory::Accessories::AccessoryMap>();
    map->emplace(2, accessory::Accessory::create(2, std::move(object), model_.value_mode));
    auto bridge = host_.core().context(1, config_);
    bridge.accessories = accessory::Accessories::create(std::move(map));
    connection_.emplace(host_, bridge);
  }

  // The values read for the given iids of accessory 2, in order.
  std::vector<Json> read(std::initializer_list<int> iids) {
    std::string ids;
    for (int iid : iids) ids += (ids.empty() ? "" : ",") + fmt::format("2.{}", iid);
    auto r = connection_->get("/characteristics?id=" + ids);
    EXPECT_TRUE(r) << body_of(r);
    if (!r) return {};
    EXPECT_EQ(r->status(), HttpStatusCode::Ok) << body_of(r);
    const Json body = Json::parse(body_of(r));
    std::vector<Json> out;
    for (const auto& item : body["characteristics"]) out.push_back(item["value"]);
    return out;
  }

  // Writes one value; the reply's status.
  HttpStatusCode write(int iid, int value) {
    auto r = connection_->put(fmt::format(R"({{"characteristics":[{{"aid":2,"iid":{},"value":{}}}]}})", iid, value));
    EXPECT_TRUE(r) << body_of(r);
    return r ? r->status() : HttpStatusCode::BadRequest;
  }

  std::vector<std::string> written_ids() {
    std::vector<std::string> out;
    for (const auto& w : host_.devices().writes(kDid)) out.push_back(w.attr_id);
    return out;
  }

  storage::config::Config config_ = storage::config::Config::make_default();
  LoopbackHost host_{LoopbackHostOptions{2, std::chrono::milliseconds(300)}};
  std::shared_ptr<mijia::device::MiotDeviceEntity> device_;
  AccessoryModel model_;
  std::optional<Connection> connection_;
};

TEST_P(MiHomeAirConditioner, TheModelBindsPowerAndModeApart) {
  EXPECT_EQ(find_char(model_, "Active").iid, kActive);
  EXPECT_EQ(find_char(model_, "Active").attr_id, kPower);
  EXPECT_EQ(find_char(model_, "CurrentHeaterCoolerState").attr_id, kPower);
  EXPECT_EQ(find_char(model_, "CurrentTemperature").attr_id, kTemperature);
  const auto& target = find_char(model_, "TargetHeaterCoolerState");
  EXPECT_EQ(target.iid, kTargetState);
  if (GetParam()) {
    EXPECT_EQ(target.attr_id, kMode);
    EXPECT_EQ(target.valid_values, (std::vector<Json>{0, 1, 2}));
  } else {
    EXPECT_FALSE(target.attr_id.has_value());
    EXPECT_EQ(target.valid_values, std::vector<Json>{0});
  }
}

// Every mode a controller may pick, with the unit on and off: power is never
// written, and reads report the mode the unit is in.
TEST_P(MiHomeAirConditioner, ChoosingAModeNeverSwitchesThePower) {
  const bool with_mode = GetParam();
  for (int power : {1, 0}) {
    host_.devices().set_value(kPower, power);
    for (int mode : {0, 1, 2}) {
      SCOPED_TRACE(fmt::format("power {} mode {}", power, mode));
      const std::size_t before = host_.devices().writes(kDid).size();
      EXPECT_EQ(write(kTargetState, mode), HttpStatusCode::NoContent);
      auto writes = host_.devices().writes(kDid);
      if (with_mode) {
        // The mode property alone, which the Mi Home converter turns into
        // the unit's own mode (Auto 4, Heat 5, Cool 3).
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back().attr_id, kMode);
        EXPECT_EQ(writes.back().value, Json(mode));
        auto device_value = device_->get_attribute(kMode)->unit_conv()->from(Json(mode));
        ASSERT_TRUE(device_value.has_value());
        EXPECT_EQ(*device_value, Json(std::vector<int>{4, 5, 3}[mode]));
      } else {
        EXPECT_EQ(writes.size(), before) << "a fixed mode is never sent";
      }
      // Power unchanged; the mode read back is the unit's (Auto when it has
      // no mode to report).
      EXPECT_EQ(read({kActive, kCurrentState, kTargetState}),
                (std::vector<Json>{power, power, with_mode ? mode : 0}));
    }
  }
  for (const auto& id : written_ids()) EXPECT_NE(id, kPower);
}

// Power stays with Active.
TEST_P(MiHomeAirConditioner, ActiveSwitchesThePower) {
  EXPECT_EQ(write(kActive, 0), HttpStatusCode::NoContent);
  EXPECT_EQ(written_ids(), std::vector<std::string>{kPower});
  EXPECT_EQ(host_.devices().writes(kDid).back().value, Json(0));
  EXPECT_EQ(read({kActive, kTargetState, kCurrentTemperature}),
            (std::vector<Json>{0, GetParam() ? 1 : 0, 26.5}));
}

// What a controller is shown of the target mode in the listing.
TEST_P(MiHomeAirConditioner, TheListingOffersOnlyTheModesTheUnitCanTake) {
  auto r = connection_->list();
  ASSERT_TRUE(r) << body_of(r);
  const Json listing = Json::parse(body_of(r));
  Json target;
  for (const auto& accessory : listing["accessories"])
    for (const auto& service : accessory["services"])
      for (const auto& c : service["characteristics"])
        if (accessory["aid"] == 2 && c["iid"] == kTargetState) target = c;
  ASSERT_TRUE(target.is_object());
  EXPECT_EQ(target["type"], "B2");
  EXPECT_EQ(target["perms"], (Json{"ev", "pr", "pw"}));
  if (GetParam()) {
    EXPECT_EQ(target["valid-values"], (Json{0, 1, 2}));
    EXPECT_EQ(target["minValue"], 0);
    EXPECT_EQ(target["maxValue"], 2);
    EXPECT_EQ(target["value"], 1);
  } else {
    EXPECT_EQ(target["valid-values"], Json::array({0}));
    EXPECT_EQ(target["minValue"], 0);
    EXPECT_EQ(target["maxValue"], 0);
    EXPECT_EQ(target["value"], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutMode, MiHomeAirConditioner, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithMode") : std::string("WithoutMode");
                         });

}  // namespace
}  // namespace qarno::hap::test
