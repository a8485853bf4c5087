// Accessory model files: reading, writing in both layouts, the JSON form and
// the file name.

#include "integration/qarno-hap/src/cons/file.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"
#include "qarno-common/src/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qarno::hap::mapper::parser::model {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// Builds a model that sets every optional field of a characteristic at least once, across two
// services, so the exact text in kSampleCompact and the JSON form below pin down each field's
// spelling and order.
AccessoryModel sample_model() {
  CharacteristicModel identify{.iid = 2, .hap_type = "Identify", .format = Format::Bool, .perms = {Perm::PairedWrite}};
  identify.default_value = false;
  CharacteristicModel name{.iid = 5, .hap_type = "Name", .format = Format::String, .perms = {Perm::PairedRead}};
  // A quote and a newline, which the writer has to escape as \" and \n.
  name.default_value = "Desk \"lamp\"\n";

  CharacteristicModel power{.iid = 12,
                            .hap_type = "PowerState",
                            .format = Format::Bool,
                            .perms = {Perm::PairedRead, Perm::PairedWrite, Perm::Events}};
  power.default_value = 0;  // kept: only null is left out
  power.attr_id = "mijia.1.attr.2.1";
  CharacteristicModel brightness{.iid = 13,
                                 .hap_type = "Brightness",
                                 .format = Format::Int32,
                                 .perms = {Perm::PairedRead, Perm::PairedWrite, Perm::Events}};
  brightness.default_value = 100;
  brightness.attr_id = "mijia.1.attr.2.2";
  brightness.max_value = 100;
  // 0.0 rather than 0 so the file keeps a float bound next to the integer max_value 100.
  brightness.min_value = 0.0;
  brightness.step_value = 1;
  brightness.unit = Unit::Percentage;
  CharacteristicModel temperature{.iid = 14,
                                  .hap_type = "ColorTemperature",
                                  .format = Format::UInt32,
                                  .perms = {Perm::PairedRead, Perm::Events}};
  temperature.max_len = 64;
  temperature.valid_values = std::vector<Json>{140, 500};
  // valid_values_range is a fixed pair of two Json values, written as a two-element array.
  temperature.valid_values_range = std::array<Json, 2>{Json(140), Json(500)};
  temperature.max_data_len = 2048;
  temperature.ttl = 5;
  temperature.pid = 9;
  // event_notifications is set only on this characteristic, so the sample text carries it only
  // here.
  temperature.event_notifications = true;

  AccessoryModel m;
  m.value_mode = ValueMode::SyncWrite;
  m.services.push_back(ServiceModel{.iid = 1,
                                    .hap_type = "AccessoryInformation",
                                    .hidden = false,
                                    .primary = false,
                                    .linked_services = {},
                                    .characteristics = {identify, name}});
  // A negative linked id is written back with its sign, as [1, -3].
  m.services.push_back(ServiceModel{.iid = 11,
                                    .hap_type = "Lightbulb",
                                    .hidden = false,
                                    .primary = true,
                                    .linked_services = {1, -3},
                                    .characteristics = {power, brightness, temperature}});
  return m;
}

// The byte-exact compact output: scalars and arrays stay on one line, a blank line precedes each
// table header, fields come in a fixed order, and unset optional fields are left out.
constexpr const char* kSampleCompact = R"(value_mode = "SyncWrite"

[[services]]
iid = 1
hap_type = "AccessoryInformation"
hidden = false
primary = false
linked_services = []

[[services.characteristics]]
iid = 2
hap_type = "Identify"
format = "bool"
perms = ["pw"]
default_value = false

[[services.characteristics]]
iid = 5
hap_type = "Name"
format = "string"
perms = ["pr"]
default_value = "Desk \"lamp\"\n"

[[services]]
iid = 11
hap_type = "Lightbulb"
hidden = false
primary = true
linked_services = [1, -3]

[[services.characteristics]]
iid = 12
hap_type = "PowerState"
format = "bool"
perms = ["pr", "pw", "ev"]
default_value = 0
attr_id = "mijia.1.attr.2.1"

[[services.characteristics]]
iid = 13
hap_type = "Brightness"
format = "int"
perms = ["pr", "pw", "ev"]
default_value = 100
attr_id = "mijia.1.attr.2.2"
max_value = 100
min_value = 0.0
step_value = 1
unit = "percentage"

[[services.characteristics]]
iid = 14
hap_type = "ColorTemperature"
format = "uint32"
perms = ["pr", "ev"]
max_len = 64
valid_values = [140, 500]
valid_values_range = [140, 500]
max_data_len = 2048
ttl = 5
pid = 9
event_notifications = true
)";

// A switch service and the start of its one characteristic, for the texts
// the reading tests complete.
const std::string kService = R"([[services]]
iid = 1
hap_type = "Switch"
hidden = false
primary = true
linked_services = []
)";
// Stops before format and perms, which each reading test appends itself, often in odd forms.
const std::string kCharacteristicHead = kService + R"(
[[services.characteristics]]
iid = 2
hap_type = "On"
)";

// Writing is deterministic: the sample must give kSampleCompact exactly and parse back to an equal
// model.
TEST(ModelFile, CompactLayoutIsFixedAndReadsBack) {
  const auto model = sample_model();
  auto text = to_toml_string(model);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, kSampleCompact);
  auto back = parse_accessory_model(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, model);
  // 0 stays an integer and 0.0 a float.
  EXPECT_TRUE(qarno::common::json_equal(back->services[1].characteristics[0].default_value, Json(0)));
  // json_equal tells an integer from a float; plain nlohmann equality compares numbers by value
  // and would accept 0 for 0.0, which is why the negative check uses json_equal.
  EXPECT_TRUE(qarno::common::json_equal(*back->services[1].characteristics[1].min_value, Json(0.0)));
  EXPECT_FALSE(qarno::common::json_equal(*back->services[1].characteristics[1].min_value, Json(0)));
}

TEST(ModelFile, MultiLineLayoutPutsArrayElementsOnLinesOfTheirOwn) {
  AccessoryModel m;
  m.value_mode = ValueMode::State;
  CharacteristicModel on{.iid = 2, .hap_type = "On", .format = Format::Bool, .perms = {Perm::PairedRead, Perm::Events}};
  // A nested array and an inline table whose key has a space, which must be quoted in TOML.
  on.valid_values = std::vector<Json>{Json::array({1, 2}), Json{{"a b", 1}}};
  m.services.push_back(ServiceModel{.iid = 1, .hap_type = "Switch", .hidden = true, .primary = true,
                                    .linked_services = {}, .characteristics = {on}});
  // In this layout only the outermost arrays break, one element per line with a trailing comma;
  // nested arrays and tables stay inline, and the empty linked_services stays [].
  auto text = to_toml_string(m, TomlLayout::MultiLine);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"(value_mode = "State"

[[services]]
iid = 1
hap_type = "Switch"
hidden = true
primary = true
linked_services = []

[[services.characteristics]]
iid = 2
hap_type = "On"
format = "bool"
perms = [
    "pr",
    "ev",
]
valid_values = [
    [1, 2],
    { "a b" = 1 },
]
)");
  // Both layouts read back to the same model.
  EXPECT_EQ(parse_accessory_model(*text).value(), m);
  EXPECT_EQ(parse_accessory_model(to_toml_string(m).value()).value(), m);
}

TEST(ModelFile, EmptyListsAreWrittenInline) {
  AccessoryModel none;
  // An empty services list is written as services = [] rather than dropped, since reading fails
  // without that field; value_mode comes out as its default SyncWrite.
  EXPECT_EQ(to_toml_string(none).value(), "value_mode = \"SyncWrite\"\nservices = []\n");
  // Reading fills value_mode with that default when it is absent.
  EXPECT_EQ(parse_accessory_model("services = []").value(), none);

  AccessoryModel bare;
  bare.services.push_back(ServiceModel{.iid = 1, .hap_type = "Switch"});
  auto text = to_toml_string(bare).value();
  // A service's empty child arrays are written as inline arrays, not as missing table headers.
  EXPECT_THAT(text, HasSubstr("linked_services = []\ncharacteristics = []\n"));
  EXPECT_EQ(parse_accessory_model(text).value(), bare);
}

TEST(ModelFile, DefaultsAndOmissions) {
  // An unknown key in a service table does not fail the read.
  auto m = parse_accessory_model(kService + R"(comment = "unknown keys are skipped"

[[services.characteristics]]
iid = 2
hap_type = "On"
format = "bool"
perms = ["pr"]
)");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->value_mode, ValueMode::SyncWrite);
  const auto& c = m->services[0].characteristics[0];
  // Omitted optionals read as null (default_value) or empty, and the writer leaves them out again;
  // unknown keys are not kept.
  EXPECT_TRUE(c.default_value.is_null());
  EXPECT_FALSE(c.min_value.has_value());
  EXPECT_FALSE(c.event_notifications.has_value());
  const auto text = to_toml_string(*m).value();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("default_value")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("min_value")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("comment")));
}

TEST(ModelFile, OtherValueKindsAreCarriedAsJson) {
  // TOML values with no JSON counterpart are converted: an inline table becomes an object, and
  // dates, date-times and times become their text.
  auto m = parse_accessory_model(kCharacteristicHead + R"(format = "bool"
perms = ["pr"]
default_value = { on = true, level = [1, 2.5] }
max_value = 1979-05-27
min_value = 1979-05-27T07:32:00Z
step_value = 07:32:00
)");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& c = m->services[0].characteristics[0];
  EXPECT_TRUE(qarno::common::json_equal(c.default_value, Json{{"on", true}, {"level", {1, 2.5}}}));
  EXPECT_EQ(*c.max_value, "1979-05-27");
  EXPECT_EQ(*c.min_value, "1979-05-27T07:32:00Z");
  EXPECT_EQ(*c.step_value, "07:32:00");
}

TEST(ModelFile, EnumerationsAlsoReadFromTheirOneKeyTableForms) {
  // Each enumeration also accepts a one-key table whose key is the variant and whose value is
  // empty ({} or []); string and table forms may mix in one array.
  auto m = parse_accessory_model("value_mode = { State = {} }\n" + kCharacteristicHead + R"(format = { bool = [] }
perms = [{ pr = {} }, "ev"]
unit = { seconds = {} }
)");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->value_mode, ValueMode::State);
  const auto& c = m->services[0].characteristics[0];
  EXPECT_EQ(c.format, Format::Bool);
  EXPECT_EQ(c.perms, (std::vector<Perm>{Perm::PairedRead, Perm::Events}));
  EXPECT_EQ(c.unit, Unit::Seconds);
  // Written back in the string form only.
  EXPECT_THAT(to_toml_string(*m).value(), HasSubstr("format = \"bool\"\nperms = [\"pr\", \"ev\"]\nunit = \"seconds\""));
}

// Records may be positional arrays. In the characteristic, 2 is the iid, On the hap_type, bool the
// format, [pr] the perms, true the default_value, 8 the max_len and a.1 the attr_id. The array
// runs on through 17 slots: the sixteenth, 4, is the pid and the last, false, is
// event_notifications.
TEST(ModelFile, RecordsMayBeWrittenAsArraysOfTheirValues) {
  auto m = parse_accessory_model(R"(
services = [[1, "Switch", false, true, [], [
  [2, "On", "bool", ["pr"], true, 8, "a.1", 1, 0, 1, "seconds", [0, 1], [0, 1], 16, 3, 4, false],
]]]
)");
  ASSERT_TRUE(m.has_value()) << m.error();
  const auto& c = m->services[0].characteristics[0];
  EXPECT_EQ(c.attr_id, "a.1");
  EXPECT_EQ(c.max_len, 8);
  EXPECT_EQ(c.pid, 4u);
  EXPECT_EQ(c.event_notifications, false);

  // All 17 slots are required; a four-element array is refused with a count in the message.
  auto short_characteristic = parse_accessory_model(R"(services = [[1, "Switch", false, true, [], [[2, "On", "bool", ["pr"]]]]])");
  ASSERT_FALSE(short_characteristic.has_value());
  EXPECT_THAT(short_characteristic.error(), HasSubstr("invalid length 4, expected struct CharacteristicModel with 17 elements"));
  // A five-element service array, which lacks its characteristics, is refused as well.
  EXPECT_FALSE(parse_accessory_model(R"(services = [[1, "Switch", false, true, []]])").has_value());
}

TEST(ModelFile, ReadErrorsFailTheWholeFile) {
  const std::string& service = kService;
  const std::string& head = kCharacteristicHead;
  const std::string whole_service = kService + "characteristics = []\n";
  struct Case {
    std::string what, text, message;
  };
  // Each case pairs invalid text with a fragment of the expected error. The fragments show that
  // enum names are case sensitive and that a float iid is refused even when whole. They also show
  // that integer fields check their width and sign, and that errors carry the path of the field.
  const Case cases[] = {
      {"value_mode in lower case", "value_mode = \"state\"\n" + whole_service,
       "unknown variant `state`, expected one of `Sync`, `SyncWrite`, `State` at `value_mode`"},
      {"no perms", head + "format = \"bool\"\n", "missing field `perms` at `services[0].characteristics[0]`"},
      {"no services", "value_mode = \"State\"\n", "missing field `services`"},
      {"empty text", "", "missing field `services`"},
      {"unknown format", head + "format = \"uint9\"\nperms = []\n",
       "unknown variant `uint9`, expected one of `bool`, `uint8`, `uint16`, `uint32`, `uint64`, `int`, `float`, "
       "`string`, `tlv8`, `data` at `services[0].characteristics[0].format`"},
      {"unknown perm", head + "format = \"bool\"\nperms = [\"pr\", \"PW\"]\n", "unknown variant `PW`"},
      {"wrong type", head + "format = \"bool\"\nperms = \"pr\"\n",
       "invalid type: string, expected a sequence at `services[0].characteristics[0].perms`"},
      {"iid as float", service + "[[services.characteristics]]\niid = 2.0\nhap_type = \"On\"\nformat = \"bool\"\nperms = []\n",
       "invalid type: floating point, expected i64"},
      {"max_len beyond u16", head + "format = \"bool\"\nperms = []\nmax_len = 70000\n",
       "invalid value: integer `70000`, expected u16"},
      {"negative ttl", head + "format = \"bool\"\nperms = []\nttl = -1\n", "invalid value: integer `-1`, expected u64"},
      {"range of three", head + "format = \"bool\"\nperms = []\nvalid_values_range = [1, 2, 3]\n",
       "invalid length 3, expected a tuple of size 2"},
      {"enum table of two keys", head + "format = { bool = {}, int = {} }\nperms = []\n",
       "expected map with a single key"},
      {"enum table with content", head + "format = { bool = 1 }\nperms = []\n", "expected unit variant"},
      {"key given twice", head + "format = \"bool\"\nformat = \"int\"\nperms = []\n", "format"},
      {"not TOML", "services = [", "at line 1"},
      {"not UTF-8", "value_mode = \"\xC3\x28\"\n" + whole_service, "at line 1"},
  };
  // Every case is read twice: the parser's message is checked, then read_accessory_model must fail
  // with a TomlParseError.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parse_accessory_model(c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_THAT(m.error(), HasSubstr(c.message));
    auto as_hap = read_accessory_model(c.text);
    ASSERT_FALSE(as_hap.has_value());
    EXPECT_EQ(as_hap.error().kind(), HapError::Kind::TomlParseError);
  }
}

// The writer fails on strings that are not UTF-8, on a null inside an array, and on integers above
// TOML's signed 64-bit range, such as the u64 maximum used as ttl.
TEST(ModelFile, WriterRefusesWhatTomlCannotHold) {
  auto m = sample_model();
  m.services[0].hap_type = "\xC3\x28";
  EXPECT_EQ(to_toml_string(m).error(), "string is not valid UTF-8");

  m = sample_model();
  m.services[1].characteristics[2].valid_values = std::vector<Json>{1, nullptr};
  EXPECT_EQ(to_toml_string(m).error(), "unsupported null value");

  m = sample_model();
  m.services[1].characteristics[2].ttl = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(to_toml_string(m).error(), HasSubstr("out of TOML's integer range"));

  // A null bound is no bound: left out like an absent one.
  m = sample_model();
  m.services[1].characteristics[1].max_value = Json();
  EXPECT_THAT(to_toml_string(m).value(), ::testing::Not(HasSubstr("max_value")));
}

// to_json writes fields in the order shown and drops unset optionals, except event_notifications,
// which appears as null; value_mode comes after services.
TEST(ModelFile, JsonFormKeepsDeclaredOrder) {
  const auto j = to_json(sample_model());
  EXPECT_EQ(j.dump(),
            R"({"services":[{"iid":1,"hap_type":"AccessoryInformation","hidden":false,"primary":false,"linked_services":[],"characteristics":[)"
            R"({"iid":2,"hap_type":"Identify","format":"bool","perms":["pw"],"default_value":false,"event_notifications":null},)"
            R"({"iid":5,"hap_type":"Name","format":"string","perms":["pr"],"default_value":"Desk \"lamp\"\n","event_notifications":null}]},)"
            R"({"iid":11,"hap_type":"Lightbulb","hidden":false,"primary":true,"linked_services":[1,-3],"characteristics":[)"
            R"({"iid":12,"hap_type":"PowerState","format":"bool","perms":["pr","pw","ev"],"default_value":0,"attr_id":"mijia.1.attr.2.1","event_notifications":null},)"
            R"({"iid":13,"hap_type":"Brightness","format":"int","perms":["pr","pw","ev"],"default_value":100,"attr_id":"mijia.1.attr.2.2","max_value":100,"min_value":0.0,"step_value":1,"unit":"percentage","event_notifications":null},)"
            R"({"iid":14,"hap_type":"ColorTemperature","format":"uint32","perms":["pr","ev"],"max_len":64,"valid_values":[140,500],"valid_values_range":[140,500],"max_data_len":2048,"ttl":5,"pid":9,"event_notifications":true}]}],)"
            R"("value_mode":"SyncWrite"})");
}

TEST(ModelFile, FileNames) {
  // The id is printed in decimal with its sign; a large 64-bit id is printed in full without
  // rounding.
  EXPECT_EQ(cons::file::format_accessory_model_filename(42), "accessory/model_42.toml");
  EXPECT_EQ(cons::file::format_accessory_model_filename(-7), "accessory/model_-7.toml");
  EXPECT_EQ(cons::file::format_accessory_model_filename(7353453765393235968),
            "accessory/model_7353453765393235968.toml");
}

}  // namespace
}  // namespace qarno::hap::mapper::parser::model
