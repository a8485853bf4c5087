// The accessory database: served objects from model files, their HAP JSON
// form, value shaping and the lookups of the endpoints and the forwarder.

#include "integration/qarno-hap/src/accessory/accessory.hpp"
#include "qarno-common/src/json.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qarno::hap::accessory {
namespace {

using ::testing::UnorderedElementsAre;
using Json = nlohmann::json;
using mapper::parser::model::CharacteristicModel;
using mapper::parser::model::ServiceModel;
using objects::CharacteristicsObjectInner;
using objects::format_value;
using types::Format;
using types::HapType;
using types::Perm;

// Each case pairs an input with the expected output. Both the value and the JSON type must match,
// so a case expecting integer 1 fails if format_value returns true or 1.0.
TEST(FormatValue, ShapesValuesForTheCharacteristicsFormat) {
  struct Case {
    Format format;
    Json in, out;
  };
  // Bool turns numbers into non-zero checks and passes strings, null and arrays through. UInt8
  // turns bools into 0 or 1. Tlv8 and Data turn every non-string into "". The other formats keep
  // the input.
  const Case cases[] = {
      {Format::Bool, 1, true},
      {Format::Bool, 0, false},
      {Format::Bool, -2, true},
      {Format::Bool, Json(std::uint64_t{7}), true},
      {Format::Bool, 1.0, true},  // a float is true when non-zero
      {Format::Bool, 0.0, false},
      {Format::Bool, 0.25, true},
      {Format::Bool, true, true},
      {Format::Bool, "on", "on"},
      {Format::Bool, nullptr, nullptr},
      {Format::Bool, Json::array({1}), Json::array({1})},
      {Format::UInt8, true, 1},
      {Format::UInt8, false, 0},
      {Format::UInt8, 55, 55},
      {Format::UInt8, 300, 300},  // out of range passes: nothing is checked
      {Format::UInt8, "x", "x"},
      {Format::UInt8, nullptr, nullptr},
      {Format::Int32, true, true},
      {Format::Int32, "12", "12"},
      {Format::Float, 1, 1},
      {Format::Float, nullptr, nullptr},
      {Format::String, 5, 5},
      {Format::UInt16, -1, -1},
      {Format::UInt32, 1.5, 1.5},
      {Format::UInt64, Json::object(), Json::object()},
      {Format::Tlv8, "AQE=", "AQE="},
      {Format::Tlv8, nullptr, ""},
      {Format::Tlv8, 0, ""},
      {Format::Data, Json::array(), ""},
      {Format::Data, "", ""},
  };
  for (const auto& c : cases) {
    // Labels a failure with the format text and the input's dump, since all cases share one loop.
    SCOPED_TRACE(std::string(types::as_str(c.format)) + " " + c.in.dump());
    const Json out = format_value(c.format, c.in);
    EXPECT_TRUE(qarno::common::json_equal(out, c.out)) << out.dump();
    EXPECT_EQ(out.type(), c.out.type());
  }
}

// A PowerState bool characteristic with only iid and perms set. Tests change the remaining fields
// as each one needs.
CharacteristicsObjectInner characteristic(std::int64_t iid, std::vector<Perm> perms) {
  CharacteristicsObjectInner c;
  c.iid = iid;
  c.hap_type = HapType::PowerState;
  c.format = Format::Bool;
  c.perms = std::move(perms);
  return c;
}

// The write-only case has a value but no "value" key. The readable case with no value still writes
// "value":null. "ev" appears only once event_notifications holds a value.
TEST(AccessoryJson, ValueOnlyWhenReadable) {
  auto write_only = characteristic(10, {Perm::PairedWrite});
  write_only.value = true;
  EXPECT_EQ(write_only.to_json().dump(), R"({"format":"bool","iid":10,"perms":["pw"],"type":"25"})");

  auto readable = characteristic(11, {Perm::PairedRead, Perm::Events});
  EXPECT_EQ(readable.to_json().dump(), R"({"format":"bool","iid":11,"perms":["pr","ev"],"type":"25","value":null})");

  readable.event_notifications = false;
  readable.value = 1;
  EXPECT_EQ(readable.to_json().dump(),
            R"({"ev":false,"format":"bool","iid":11,"perms":["pr","ev"],"type":"25","value":1})");
}

// Every optional field is set, and the expected text lists keys in byte order, so "TTL" comes
// first because 'T' sorts before lower case. attr_id and default_value are set but never appear in
// the output.
TEST(AccessoryJson, EveryKeyInAscendingByteOrder) {
  CharacteristicsObjectInner c = characteristic(12, {Perm::PairedRead});
  c.hap_type = HapType::Brightness;
  c.format = Format::Int32;
  c.description = "level";
  c.event_notifications = true;
  c.value = 50;
  c.unit = types::Unit::Percentage;
  c.max_value = 100;
  c.min_value = 0;
  c.step_value = 1;
  c.max_len = 64;
  c.max_data_len = 2048;
  c.valid_values = std::vector<Json>{0, 50, 100};
  c.valid_values_range = std::pair(Json(0), Json(100));
  c.ttl = 5;
  c.pid = 7;
  c.attr_id = "not.written";
  c.default_value = 42;
  EXPECT_EQ(c.to_json().dump(),
            R"({"TTL":5,"description":"level","ev":true,"format":"int","iid":12,"maxDataLen":2048,"maxLen":64,)"
            R"("maxValue":100,"minStep":1,"minValue":0,"perms":["pr"],"pid":7,"type":"8","unit":"percentage",)"
            R"("valid-values":[0,50,100],"valid-values-range":[0,100],"value":50})");
}

// The accessory writes aid then services. Each service writes characteristics, hidden, iid,
// primary and type.
TEST(AccessoryJson, ServicesAndAccessories) {
  objects::ServiceObject s;
  s.iid = 1;
  s.hap_type = HapType::Lightbulb;
  s.hidden = false;
  s.primary = true;
  s.linked_services = {3, 4};  // carried, never written
  s.characteristics.push_back(std::make_shared<const CharacteristicsObjectInner>(characteristic(2, {Perm::PairedWrite})));
  objects::AccessoryObject a{.services = {s}, .aid = 3};
  EXPECT_EQ(a.to_json().dump(),
            R"({"aid":3,"services":[{"characteristics":[{"format":"bool","iid":2,"perms":["pw"],"type":"25"}],)"
            R"("hidden":false,"iid":1,"primary":true,"type":"43"}]})");
}

// The listing writes its JSON directly; it must be the JSON value's text.
TEST(AccessoryJson, TheWriterWritesTheTextOfTheJsonValue) {
  // The cases cover write-only, every optional field at extreme values, and string-format values
  // of several JSON types. These should reach escaping, large numbers and nested objects.
  std::vector<CharacteristicsObjectInner> cases;
  cases.push_back(characteristic(1, {Perm::PairedWrite}));
  auto all = characteristic(2, {Perm::PairedRead, Perm::PairedWrite, Perm::Events});
  all.hap_type = HapType::custom({0x12, 0x34});
  all.format = Format::Float;
  // Quotes, a newline and a control byte in the description must be escaped the same way
  // dump_compact escapes them.
  all.description = "Tür \"1\"\n\x01";
  all.event_notifications = false;
  all.value = 21.5;
  all.unit = types::Unit::MicrogramsPerCubicMeter;
  all.max_value = 1e300;
  all.min_value = -0.5;
  all.step_value = 0.1;
  all.max_len = 0;
  all.max_data_len = 4294967295u;
  all.valid_values = std::vector<Json>{1, "two", nullptr};
  all.valid_values_range = std::pair(Json(-1), Json(std::uint64_t{18446744073709551615u}));
  all.ttl = 0;
  all.pid = 18446744073709551615u;
  cases.push_back(all);
  // The values are null, a string with a non-UTF-8 byte, an object whose keys are given out of
  // order, and a negative integer.
  for (Json value : {Json(nullptr), Json("na\xefve"), Json::object({{"b", 1}, {"a", Json::array({true})}}), Json(-7)}) {
    auto c = characteristic(3, {Perm::PairedRead});
    c.format = Format::String;
    c.value = value;
    cases.push_back(c);
  }
  // Each case passes its own value and event_notifications to append_json, so its text must equal
  // the full to_json dump.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iid);
    Bytes out;
    c.append_json(out, c.value, c.event_notifications);
    EXPECT_EQ(as_text(out), qarno::common::dump_compact(c.to_json()));
  }

  // A hidden service holding every case, plus an empty service, checks the accessory-level writer,
  // including a service with no characteristics.
  objects::ServiceObject s{.iid = 9, .hap_type = HapType::Fan, .hidden = true};
  for (const auto& c : cases) s.characteristics.push_back(std::make_shared<const CharacteristicsObjectInner>(c));
  objects::ServiceObject empty{.iid = 10, .hap_type = HapType::Outlet};
  objects::AccessoryObject a{.services = {s, empty}, .aid = 5};
  Bytes out;
  // The callback writes each characteristic from its own stored value. The accessory text must
  // then equal the to_json dump byte for byte.
  a.append_json(out, 5, [](Bytes& o, const CharacteristicsObjectInner& c) { c.append_json(o, c.value, c.event_notifications); });
  EXPECT_EQ(as_text(out), qarno::common::dump_compact(a.to_json()));
}

// A readable bool model characteristic with the given type text and optional attribute id.
CharacteristicModel model_characteristic(std::int64_t iid, const char* type, std::optional<std::string> attr_id) {
  CharacteristicModel m{.iid = iid, .hap_type = type, .format = Format::Bool, .perms = {Perm::PairedRead}};
  m.attr_id = std::move(attr_id);
  return m;
}

// Conversion keeps attr_id and default_value, leaves value null, and turns the two-element
// valid_values_range array into a pair.
TEST(AccessoryDatabase, CharacteristicsFromModelFiles) {
  CharacteristicModel m = model_characteristic(9, "Brightness", "mijia.1.attr.2.2");
  m.default_value = 0;
  m.max_value = 100;
  m.valid_values_range = std::array<Json, 2>{Json(1), Json(2)};
  m.event_notifications = false;
  auto c = accessory::to_characteristic_object(m);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->hap_type, HapType::Brightness);
  EXPECT_EQ((*c)->attr_id, "mijia.1.attr.2.2");
  EXPECT_TRUE((*c)->value.is_null());
  EXPECT_TRUE(qarno::common::json_equal((*c)->default_value, 0));
  EXPECT_EQ((*c)->valid_values_range, std::pair(Json(1), Json(2)));
  EXPECT_EQ((*c)->event_notifications, false);
  EXPECT_FALSE((*c)->description.has_value());

  qarno::testing::LogCapture logs;
  // The misspelt type text fails as EnumParseError. It also logs exactly one ERROR line naming the
  // text.
  auto unknown = accessory::to_characteristic_object(model_characteristic(9, "Brightnes", std::nullopt));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), HapError::Kind::EnumParseError);
  EXPECT_EQ(logs.lines_of("qarno_hap::accessory::accessory"),
            std::vector<std::string>{"ERROR parse hap_type error Brightnes,Matching variant not found"});

  ServiceModel service{.iid = 1, .hap_type = "Lightbulb", .hidden = true, .primary = false, .linked_services = {5},
                       .characteristics = {model_characteristic(2, "PowerState", std::nullopt)}};
  auto s = accessory::to_service_object(service);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->hap_type, HapType::Lightbulb);
  EXPECT_EQ(s->linked_services, std::vector<std::int64_t>{5});
  EXPECT_EQ(s->characteristics.size(), 1u);
  // One unknown characteristic type fails the whole service, not just that characteristic.
  service.characteristics.push_back(model_characteristic(3, "Nope", std::nullopt));
  EXPECT_EQ(accessory::to_service_object(service).error().kind(), HapError::Kind::EnumParseError);
}

// Calls value() on the result, so a model that fails to convert throws instead of returning a
// service.
objects::ServiceObject service_of(std::int64_t iid, std::vector<CharacteristicModel> characteristics) {
  return accessory::to_service_object(ServiceModel{.iid = iid, .hap_type = "Lightbulb", .hidden = false,
                                                   .primary = true, .linked_services = {},
                                                   .characteristics = std::move(characteristics)})
      .value();
}

TEST(AccessoryDatabase, LookupsAndTheAttributeIndex) {
  // One attribute shown by two accessories; within accessory 2 two
  // characteristics share iid 7, and the later one wins the lookup (and the
  // index, which is built from the lookup map).
  auto first = Accessory::create(
      1,
      objects::AccessoryObject{.services = {service_of(1, {model_characteristic(2, "PowerState", "light.power"),
                                                         model_characteristic(3, "Name", std::nullopt)})},
                               .aid = 1},
      types::value_mode::ValueMode::SyncWrite);
  // Accessory 2 has iid 7 twice, first as a Name with "light.name", then as a Brightness with
  // "light.level".
  auto second = Accessory::create(
      2,
      objects::AccessoryObject{.services = {service_of(1, {model_characteristic(4, "PowerState", "light.power"),
                                                         model_characteristic(7, "Name", "light.name")}),
                                            service_of(5, {model_characteristic(7, "Brightness", "light.level")})},
                               .aid = 2},
      types::value_mode::ValueMode::State);
  // The database takes shared ownership of this map of aid to accessory.
  auto map = std::make_shared<Accessories::AccessoryMap>();
  map->emplace(1, first);
  map->emplace(2, second);
  const auto db = Accessories::create(map);

  // A shared attribute yields one (aid, iid) reference per accessory that shows it.
  EXPECT_THAT(db.characteristics_of("light.power"),
              UnorderedElementsAre(accessory::CharacteristicRef{1, 2}, accessory::CharacteristicRef{2, 4}));
  // The later iid 7 holds the Brightness characteristic, so "light.level" resolves to aid 2, iid
  // 7.
  EXPECT_THAT(db.characteristics_of("light.level"), UnorderedElementsAre(accessory::CharacteristicRef{2, 7}));
  // The overwritten Name at iid 7 took "light.name" with it, so that attribute finds nothing, just
  // like an unknown id.
  EXPECT_TRUE(db.characteristics_of("light.name").empty());
  EXPECT_TRUE(db.characteristics_of("unknown").empty());
  // Only "light.power" and "light.level" remain as keys.
  EXPECT_EQ(db.attribute_index().size(), 2u);  // the Name without attribute is not indexed

  auto found = db.get_accessory(2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->value_mode(), types::value_mode::ValueMode::State);
  EXPECT_EQ(found->get_characteristic(7).value()->hap_type, HapType::Brightness);
  EXPECT_EQ(found->object().services[0].characteristics.size(), 2u);  // both stay in their services
  EXPECT_EQ(found->object().services[1].characteristics.size(), 1u);
  // An iid absent from the lookup gives an error whose text is the fixed text shown followed by
  // the iid.
  EXPECT_EQ(found->get_characteristic(5).error().to_string(), "通用异常 no characteristic found cid 5");
  EXPECT_EQ(db.get_accessory(99).error().to_string(), "通用异常 no accessory found aid 99");
  // A missing aid gives the AnyhowError kind, whose text has the same fixed lead and the aid.
  EXPECT_EQ(db.get_accessory(99).error().kind(), HapError::Kind::AnyhowError);

  // Handles share the built objects.
  EXPECT_EQ(db.get_accessory(1)->get_characteristic(2).value(), first.get_characteristic(2).value());
}

}  // namespace
}  // namespace qarno::hap::accessory
