// Target resolution and the switching and light intents, run through the
// registry against the real core: device registry, state machine, the area
// store in a temporary directory, and a stand-in integration that records
// each write and accepts, refuses or ignores it.

#include "qarno-ai/src/intent/factory.hpp"
#include "qarno-ai/src/intent/handlers/light_control.hpp"
#include "qarno-ai/src/intent/target_resolve.hpp"
#include "qarno-ai/tests/core_harness.hpp"
#include "qarno-common/src/json.hpp"
#include "tests/support/log_capture.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace qarno::ai {
namespace {

using intent::error::IntentError;
using intent::registry::IntentRegistry;
using intent::target_resolve::TargetKind;
using intent::types::Intent;
using nlohmann::json;
using qarno::testing::LogCapture;
using testing::attr;
using testing::AttributeAccess;
using testing::AttributeType;
using testing::DeviceType;
using testing::RecordedWrite;
using testing::Reply;
namespace resolve = intent::target_resolve;

// Read and notify without write: such an attribute is visible but must not count as writable
// power, brightness or colour temperature.
const std::vector<AttributeAccess> kReadOnly = {AttributeAccess::Read, AttributeAccess::Notify};

// Used wherever the registry or a resolver returns ids in no fixed order, so comparisons do not
// depend on iteration order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Converts a JSON array of strings; get throws on any element that is not a string, which would
// end the test with an exception.
std::vector<std::string> strings(const json& array) {
  std::vector<std::string> out;
  for (auto& s : array) out.push_back(s.get<std::string>());
  return out;
}

// Each test gets its own harness with a fresh temporary store, and a registry built by the factory
// over that harness's context. core_ is declared before registry_, so it is constructed first and
// core_.ctx() is ready when registry_ is initialised.
class Intents : public ::testing::Test {
 protected:
  const core::context::CoreContext& ctx() const { return core_.ctx(); }
  const repository::repository::QarnoAreaRepository& areas() const {
    return core_.store().repositories()->qarno_area_repository;
  }

  // Returns the new area's id, or 0 after recording a failure, so a test that goes on past a
  // failed create fails at its later checks.
  std::int64_t area(const std::string& name, std::optional<std::vector<std::string>> aliases = std::nullopt) {
    auto row = areas().create_area(name, std::nullopt, aliases, std::nullopt);
    EXPECT_TRUE(row) << (row ? "" : row.error().to_string());
    return row ? row->id : 0;
  }
  // The device does not need to be registered, which lets tests assign ids such as "ghost" that
  // the device registry never knew.
  void assign(const std::string& did, std::int64_t area_id) { ASSERT_TRUE(areas().set_device_area(did, area_id)); }
  // Runs raw SQL on a leased store connection, to drop tables or write values that the repository
  // API would refuse.
  void sql(const std::string& statement) {
    auto lease = core_.store().repositories()->get_conn().acquire();
    ASSERT_TRUE(lease);
    lease->db().exec(statement);
  }

  // A lamp with power, brightness and colour temperature (attributes 1, 2, 3).
  void light(const std::string& did, const std::string& name, std::optional<std::int64_t> in_area = std::nullopt) {
    core_.add(did, DeviceType::Kind::Lightbulb, name,
              {attr(did, 1, AttributeType::PowerState), attr(did, 2, AttributeType::Brightness),
               attr(did, 3, AttributeType::ColorTemperature)});
    if (in_area) assign(did, *in_area);
  }
  // A plain switch: an outlet with a power attribute only.
  void plug(const std::string& did, const std::string& name, std::optional<std::int64_t> in_area = std::nullopt) {
    core_.add(did, DeviceType::Kind::Outlet, name, {attr(did, 1, AttributeType::PowerState)});
    if (in_area) assign(did, *in_area);
  }

  // Dispatches by intent name through the registry, the path an outside caller takes, rather than
  // calling a handler directly.
  intent::handler::IntentResult run(const std::string& name, json slots) {
    return core_.run(registry_.handle(Intent{name, std::move(slots)}));
  }
  // The error text of a call that must fail.
  std::string failure(const std::string& name, json slots) {
    // Returns an empty string when the call unexpectedly succeeds, so a comparison with the
    // expected error text also fails.
    auto r = run(name, slots);
    EXPECT_FALSE(r) << name << " " << slots.dump() << " gave " << (r ? r->dump() : "");
    return r ? std::string() : r.error().to_string();
  }

  std::vector<RecordedWrite> writes() { return core_.writes(); }

  testing::CoreHarness core_;
  IntentRegistry registry_ = intent::factory::IntentRegistryFactory::init_all_intent(core_.ctx());
};

// The factory registers exactly these four handlers. Turn on and turn off share one schema of four
// nullable string slots, while light control uses allOf/anyOf to demand at least one target and at
// least one value, with brightness limited to 0–100 and temperature to 1000–10000.
TEST_F(Intents, RegistryHoldsTheFourIntentsWithTheirSchemas) {
  std::vector<std::string> names;
  for (auto& h : registry_.list_handlers()) names.emplace_back(h->intent_type());
  EXPECT_EQ(sorted(names),
            (std::vector<std::string>{"QarnoLightControl", "QarnoListDevices", "QarnoTurnOff", "QarnoTurnOn"}));

  const std::string turn_schema =
      R"j({"properties":{"area":{"description":"Area name or alias","type":["string","null"]},)j"
      R"j("device_type":{"description":"Optional filter: omit = any switchable device; \"light\" or \"lights\" = )j"
      R"j(lights only (area/name resolution and batch-in-area).","type":["string","null"]},)j"
      R"j("did":{"description":"Qarno device id","type":["string","null"]},)j"
      R"j("name":{"description":"Device display name (with area)","type":["string","null"]}},"type":"object"})j";
  EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(*registry_.get("QarnoTurnOn"))), turn_schema);
  EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(*registry_.get("QarnoTurnOff"))), turn_schema);
  EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(*registry_.get("QarnoListDevices"))),
            R"j({"properties":{},"type":"object"})j");
  EXPECT_EQ(
      common::dump_compact(IntentRegistry::input_schema_for(*registry_.get("QarnoLightControl"))),
      R"j({"allOf":[{"anyOf":[{"required":["dids"]},{"required":["name"]},{"required":["area"]}]},)j"
      R"j({"anyOf":[{"required":["brightness"]},{"required":["color"]},{"required":["temperature"]}]}],)j"
      R"j("properties":{"area":{"description":"Area name or alias (HassLightSet); use with `name` when `did` is )j"
      R"j(omitted","type":["string","null"]},"brightness":{"description":"Brightness percentage 0–100 (HA )j"
      R"j(HassLightSet)","maximum":100,"minimum":0,"type":["integer","null"]},"color":{"description":"Color name )j"
      R"j((HA HassLightSet); not implemented — prefer `temperature` or `brightness`","type":["string","null"]},)j"
      R"j("dids":{"description":"Comma-separated Qarno device ids (lights). Optional if `name` + `area` are set.",)j"
      R"j("type":["string","null"]},"name":{"description":"Device name (HassLightSet); use with `area` when `did` )j"
      R"j(is omitted","type":["string","null"]},"temperature":{"description":"Color temperature in Kelvin (HA )j"
      R"j(HassLightSet)","maximum":10000,"minimum":1000,"type":["integer","null"]}},"type":"object"})j");

  EXPECT_EQ(registry_.get("QarnoTurnOn")->description(),
            "Turns on devices (HassTurnOn-style). Targets: did; or name only (match display name); or name+area; or "
            "area+device_type=\"light\" for all lights in area. Optional device_type: omit = any powered device, "
            "\"light\" = light only.");
  EXPECT_EQ(registry_.get("QarnoTurnOff")->description(),
            "Turns off devices (HassTurnOff-style). Same targeting as turn on.");
  EXPECT_EQ(registry_.get("QarnoLightControl")->description(),
            "Sets brightness or color temperature of lights (HassLightSet-style). Target: Qarno `dids` "
            "(comma-separated device ids), **or** both `name` + `area` (single device; matches registry area + "
            "device display name). `brightness` 0–100; `temperature` Kelvin 1000–10000; `color` not supported yet. "
            "No `floor`. At least one of `brightness`, `color`, or `temperature` required.");
}

// The table pins down four predicates. Writable power needs a PowerState attribute with Write
// access, whatever the device type. A light candidate is any Lightbulb, or a device with writable
// brightness or colour temperature. The Light kind needs both, and the Any kind needs writable
// power alone.
TEST(TargetKinds, WhichDevicesAnIntentMayAct) {
  using core::testing::TestDevice;
  using Kind = DeviceType::Kind;
  struct Case {
    const char* what;
    DeviceType type;
    std::vector<core::model::attribute::AttributePtr> attrs;
    bool power, light_candidate, light, any;
  };
  const std::vector<Case> cases = {
      {"lamp with power", Kind::Lightbulb, {attr("d", 1, AttributeType::PowerState)}, true, true, true, true},
      {"lamp with only brightness",
       Kind::Lightbulb,
       {attr("d", 2, AttributeType::Brightness)},
       false,
       true,
       false,
       false},
      {"lamp with read-only power",
       Kind::Lightbulb,
       {attr("d", 1, AttributeType::PowerState, kReadOnly), attr("d", 2, AttributeType::Brightness)},
       false,
       true,
       false,
       false},
      {"outlet with colour temperature",
       Kind::Outlet,
       {attr("d", 1, AttributeType::PowerState), attr("d", 3, AttributeType::ColorTemperature)},
       true,
       true,
       true,
       true},
      {"outlet with read-only brightness",
       Kind::Outlet,
       {attr("d", 1, AttributeType::PowerState), attr("d", 2, AttributeType::Brightness, kReadOnly)},
       true,
       false,
       false,
       true},
      {"plain switch", Kind::Outlet, {attr("d", 1, AttributeType::PowerState)}, true, false, false, true},
      {"write-only power",
       DeviceType::custom("Relay"),
       {attr("d", 1, AttributeType::PowerState, {AttributeAccess::Write})},
       true,
       false,
       false,
       true},
      {"sensor", Kind::Sensor, {attr("d", 4, AttributeType::Temperature)}, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The device id "d" matches the prefix used by attr, so the attributes belong to it.
    TestDevice d("d", c.attrs, c.type);
    EXPECT_EQ(resolve::has_writable_power(d), c.power) << c.what;
    EXPECT_EQ(resolve::is_light_candidate(d), c.light_candidate) << c.what;
    EXPECT_EQ(resolve::device_matches_kind(TargetKind::Light, d), c.light) << c.what;
    EXPECT_EQ(resolve::device_matches_kind(TargetKind::Any, d), c.any) << c.what;
  }
}

// area_row_matches compares a normalised query with the row's normalised name and each string in
// its JSON alias array. Normalisation folds case and drops every space, Unicode ones included, so
// "LIVINGROOM" matches "Living Room". Aliases that fail to parse, are not an array or hold a
// non-string are all ignored, but the name still matches.
TEST(TargetKinds, AreaRowMatchesByNameOrAlias) {
  using repository::repository::normalize_area_name;
  struct Case {
    std::optional<std::string> aliases;
    std::string query;
    bool matches;
  };
  const std::vector<Case> cases = {
      {R"(["Lounge"])", "living room", true},    {R"(["Lounge"])", "LIVINGROOM", true},
      {R"(["Lounge"])", "  Lounge\u3000", true}, {R"(["Lounge"])", "kitchen", false},
      {std::nullopt, "lounge", false},           {"not json", "lounge", false},
      {"not json", "Living Room", true},  // damaged aliases leave the name usable
      {R"([1,"Lounge"])", "lounge", false},      {R"({"a":"Lounge"})", "lounge", false},
      {R"("Lounge")", "lounge", false},
  };
  repository::repository::AreaRow row;
  row.name = "Living Room";
  // The row is built by hand, so normalized_name must be filled in with the same function the
  // query goes through.
  row.normalized_name = normalize_area_name(row.name);
  for (const auto& c : cases) {
    row.aliases = c.aliases;
    EXPECT_EQ(resolve::area_row_matches(row, normalize_area_name(c.query)), c.matches)
        << c.aliases.value_or("<none>") << " / " << c.query;
  }
}

// Names in error texts are trimmed, then quoted with JSON-style escapes: a tab becomes \t, a quote
// \" and a backslash \\. The area in "unknown area" is trimmed but neither quoted nor escaped.
TEST_F(Intents, ResolutionMessagesQuoteNamesAndAreas) {
  const auto study = area("Study");
  const auto bedroom = area("Bedroom");
  light("lamp.study", "Desk Lamp", study);
  light("lamp.bed", "desk lamp", bedroom);
  plug("plug.study", "Kettle", study);
  light("odd", "Tab\t\"Q\"\\", study);

  auto message = [](const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); };
  const auto& c = ctx();
  // A name made only of Unicode spaces counts as empty, the same as "".
  EXPECT_EQ(message(resolve::resolve_dids_by_display_name(c, "I", " \u3000\u00a0", TargetKind::Any)),
            "invalid slots for intent I: name is empty");
  // With no area given, the same name in two areas is ambiguous, and the resolver refuses to pick
  // one.
  EXPECT_EQ(message(resolve::resolve_dids_by_display_name(c, "I", "Desk Lamp", TargetKind::Any)),
            R"(invalid slots for intent I: multiple device named "Desk Lamp"; specify area or use did)");
  EXPECT_EQ(message(resolve::resolve_dids_by_display_name(c, "I", " Kettle ", TargetKind::Light)),
            R"(invalid slots for intent I: no matching light named "Kettle" (search by display name))");
  EXPECT_EQ(message(resolve::resolve_dids_by_display_name(c, "I", "Tab \"Q\"", TargetKind::Any)),
            R"(invalid slots for intent I: no matching device named "Tab \"Q\"" (search by display name))");
  EXPECT_EQ(message(resolve::resolve_dids_by_display_name(c, "I", "Tab\t\"Q\"\\x", TargetKind::Any)),
            R"(invalid slots for intent I: no matching device named "Tab\t\"Q\"\\x" (search by display name))");
  // Matching ignores spaces, so this query without the tab resolves to the device named with one,
  // while the \x query above differs in real characters.
  EXPECT_EQ(message(resolve::resolve_dids_by_display_name(c, "I", "Tab\"Q\"\\", TargetKind::Any)), "<ok>");

  // The area is checked before the name: with both empty, only the area error is reported.
  EXPECT_EQ(message(resolve::resolve_did_by_area_name(c, "I", "", "\u3000", TargetKind::Any)),
            "invalid slots for intent I: area is empty");
  EXPECT_EQ(message(resolve::resolve_did_by_area_name(c, "I", " ", "Study", TargetKind::Any)),
            "invalid slots for intent I: name is empty");
  EXPECT_EQ(message(resolve::resolve_did_by_area_name(c, "I", "Desk Lamp", "  Attic \"1\" ", TargetKind::Any)),
            R"(invalid slots for intent I: unknown area: Attic "1")");
  EXPECT_EQ(message(resolve::resolve_did_by_area_name(c, "I", "Kettle", " Study ", TargetKind::Light)),
            R"(invalid slots for intent I: no matching light named "Kettle" in area "Study")");
  EXPECT_EQ(message(resolve::resolve_did_by_area_name(c, "I", "Lamp\n", "Study", TargetKind::Any)),
            R"(invalid slots for intent I: no matching device named "Lamp" in area "Study")");
  EXPECT_EQ(message(resolve::list_dids_in_area(c, "I", " ", TargetKind::Any)),
            "invalid slots for intent I: area is empty");
  EXPECT_EQ(message(resolve::list_dids_in_area(c, "I", "Attic", TargetKind::Any)),
            "invalid slots for intent I: unknown area: Attic");

  auto in_study = resolve::resolve_did_by_area_name(c, "I", "DESK LAMP", "study", TargetKind::Any);
  ASSERT_TRUE(in_study);
  EXPECT_EQ(*in_study, "lamp.study");

  // "Desk  Lamp" normalises the same as "Desk Lamp", so Study now holds two lights of that name
  // and resolution within the area fails rather than choosing.
  light("lamp.study.2", "Desk  Lamp", study);
  EXPECT_EQ(message(resolve::resolve_did_by_area_name(c, "I", "Desk Lamp", "Study", TargetKind::Light)),
            R"(invalid slots for intent I: multiple matches named "Desk Lamp" in area "Study"; use did)");
}

// Listing by area drops ids that are assigned but never registered, and devices that fail the kind
// test. An existing area with no match gives an empty success, while an unknown area gives an
// error.
TEST_F(Intents, AreaListsSkipUnregisteredAndNonMatchingDevices) {
  const auto hall = area("Hall");
  const auto empty = area("Empty Room");
  light("l1", "One", hall);
  plug("p1", "Plug", hall);
  core_.add("ro", DeviceType::Kind::Lightbulb, "Read only", {attr("ro", 1, AttributeType::PowerState, kReadOnly)});
  assign("ro", hall);
  assign("ghost", hall);  // assigned, never registered

  auto lights = resolve::list_dids_in_area(ctx(), "I", "hall", TargetKind::Light);
  ASSERT_TRUE(lights);
  EXPECT_EQ(*lights, std::vector<std::string>{"l1"});
  auto any = resolve::list_dids_in_area(ctx(), "I", "HALL", TargetKind::Any);
  ASSERT_TRUE(any);
  EXPECT_EQ(sorted(*any), (std::vector<std::string>{"l1", "p1"}));
  auto none = resolve::list_dids_in_area(ctx(), "I", "empty room", TargetKind::Any);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  (void)empty;
}

// When one area's name and another's alias both match the query, the area first in sort order
// wins; reorder_areas sets that order from list position.
TEST_F(Intents, FirstAreaInSortOrderWinsWhenNameAndAliasBothMatch) {
  const auto den = area("Den");
  const auto study = area("Study", std::vector<std::string>{"den"});
  light("a", "Lamp", den);
  light("b", "Lamp", study);
  auto first = resolve::resolve_did_by_area_name(ctx(), "I", "lamp", "DEN", TargetKind::Any);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");

  ASSERT_TRUE(areas().reorder_areas({study, den}));
  auto second = resolve::resolve_did_by_area_name(ctx(), "I", "lamp", "DEN", TargetKind::Any);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "b");

  // Equal sort order: the smaller name wins.
  ASSERT_TRUE(areas().reorder_areas({study}));
  ASSERT_TRUE(areas().reorder_areas({den}));
  auto third = resolve::resolve_did_by_area_name(ctx(), "I", "lamp", "den", TargetKind::Any);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, "a");

  // An alias text that is not JSON leaves only the name.
  sql("UPDATE qarno_area SET aliases = 'den' WHERE name = 'Study'");
  ASSERT_TRUE(areas().reorder_areas({study, den}));
  auto fourth = resolve::resolve_did_by_area_name(ctx(), "I", "lamp", "den", TargetKind::Any);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*fourth, "a");
}

// Store failures become Other errors carrying the repository operation's name, not invalid-slots
// errors. With only the device-config table gone, resolution gets as far as the device-area map.
TEST_F(Intents, StoreFailuresAreOtherErrors) {
  const auto hall = area("Hall");
  light("l1", "One", hall);
  sql("DROP TABLE qarno_device_config");
  auto r = resolve::resolve_did_by_area_name(ctx(), "I", "One", "Hall", TargetKind::Any);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IntentError::Kind::Other);
  EXPECT_TRUE(r.error().to_string().starts_with("device_area_map: database error ")) << r.error().to_string();

  // With the area table gone, the area listing fails first, and the turn intent returns that error
  // text unchanged, without the intent prefix.
  sql("DROP TABLE qarno_area");
  auto l = resolve::list_dids_in_area(ctx(), "I", "Hall", TargetKind::Any);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), IntentError::Kind::Other);
  EXPECT_TRUE(l.error().to_string().starts_with("list_areas: database error ")) << l.error().to_string();
  EXPECT_TRUE(failure("QarnoTurnOn", {{"name", "One"}, {"area", "Hall"}}).starts_with("list_areas: database error "));
}

// Matching folds case beyond ASCII (the Cyrillic name), ignores spaces anywhere (Unicode ones
// included), accepts an area alias, and resolves a name alone when it is unique.
TEST_F(Intents, NamesResolveTheWayPeopleSayThem) {
  const auto living = area("Living Room", std::vector<std::string>{"Lounge"});
  const auto kitchen = area("客厅");
  light("l.living", "Floor Lamp", living);
  light("l.zh", "主灯", kitchen);
  light("l.ru", "Большая ЛАМПА", living);
  struct Case {
    json slots;
    const char* did;
  };
  const std::vector<Case> cases = {
      {{{"name", "floor lamp"}, {"area", "LIVING ROOM"}}, "l.living"},
      {{{"name", "Floor\u00a0LAMP"}, {"area", " lounge "}}, "l.living"},
      {{{"name", "FLOOR\u3000lamp"}, {"area", "Living\u2003Room"}}, "l.living"},
      {{{"name", "floorlamp"}}, "l.living"},
      {{{"name", "\u3000主 灯\u00a0"}, {"area", "客\u3000厅"}}, "l.zh"},
      {{{"name", "主灯"}}, "l.zh"},
      {{{"name", "большая лампа"}, {"area", "livingroom"}}, "l.ru"},
  };
  for (const auto& c : cases) {
    auto r = run("QarnoTurnOn", c.slots);
    ASSERT_TRUE(r) << c.slots.dump() << ": " << r.error().to_string();
    EXPECT_EQ((*r)["dids"], json::array({c.did})) << c.slots.dump();
  }
  // A name that exists only in another area does not match in the area given.
  EXPECT_EQ(failure("QarnoTurnOn", {{"name", "主灯"}, {"area", "Living Room"}}),
            R"(invalid slots for intent QarnoTurnOn: no matching device named "主灯" in area "Living Room")");
}

// Slots are tried in a fixed order: did, then name with area, then name alone, then area with
// device_type. Only the first rule whose slots are present applies, and non-string slots count as
// absent.
TEST_F(Intents, TurnTargetingRulesApplyInOrder) {
  const auto study = area("Study");
  const auto bedroom = area("Bedroom");
  light("lamp.s", "Desk Lamp", study);
  light("lamp.b", "Desk Lamp", bedroom);
  light("lamp.s2", "Reading Lamp", study);
  plug("plug", "Kettle", study);
  const std::string prefix = "invalid slots for intent QarnoTurnOn: ";
  const std::string provide = prefix + R"(provide did, or name, or name+area, or area+device_type (e.g. "light"))";

  struct Case {
    json slots;
    std::vector<std::string> dids;  // written, sorted
    std::string error;              // when it must fail
  };
  const std::vector<Case> cases = {
      // 1. did: name and area are not looked at.
      {{{"did", "plug"}, {"name", "Nothing"}, {"area", "Nowhere"}}, {"plug"}, ""},
      {{{"did", " lamp.b "}, {"device_type", " Lights "}}, {"lamp.b"}, ""},
      {{{"did", "plug"}, {"device_type", "light"}},
       {},
       prefix + "device has no matching switchable power for this intent"},
      {{{"did", "plug"}, {"device_type", "lamp"}},
       {},
       prefix + R"(unsupported device_type filter "lamp"; use "light", "lights", or omit)"},
      {{{"did", "ghost"}}, {}, "device not found: ghost"},
      // 2. name + area.
      {{{"name", "desk lamp"}, {"area", "bedroom"}}, {"lamp.b"}, ""},
      {{{"name", "Kettle"}, {"area", "Study"}, {"device_type", "light"}},
       {},
       prefix + R"(no matching light named "Kettle" in area "Study")"},
      // 3. name alone.
      {{{"name", "Kettle"}}, {"plug"}, ""},
      {{{"name", "Desk Lamp"}}, {}, prefix + R"(multiple device named "Desk Lamp"; specify area or use did)"},
      {{{"name", "Desk Lamp"}, {"device_type", "LIGHT"}},
       {},
       prefix + R"(multiple light named "Desk Lamp"; specify area or use did)"},
      // 4. area + device_type: the area's lights.
      {{{"area", "study"}, {"device_type", "lights"}}, {"lamp.s", "lamp.s2"}, ""},
      {{{"area", "study"}, {"device_type", "bulb"}},
       {},
       prefix + R"(unsupported device_type filter "bulb"; use "light", "lights", or omit)"},
      // 5. anything else.
      {{{"area", "Study"}}, {}, provide},
      {{{"area", "Study"}, {"device_type", "  "}}, {}, provide},
      {{{"device_type", "lamp"}}, {}, provide},
      {{{"did", 5}, {"name", json::array({"Kettle"})}}, {}, provide},
      {json::object(), {}, provide},
  };
  for (const auto& c : cases) {
    auto r = run("QarnoTurnOn", c.slots);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.slots.dump() << ": " << r.error().to_string();
      EXPECT_EQ(sorted(strings((*r)["dids"])), c.dids) << c.slots.dump();
    } else {
      ASSERT_FALSE(r) << c.slots.dump() << " gave " << r->dump();
      EXPECT_EQ(r.error().to_string(), c.error) << c.slots.dump();
    }
  }
}

// Turn off writes false to the first writable PowerState attribute only: attribute 5 is read-only
// and skipped, 7 is written, and 8 is left alone. The write carries the form "intent", and one
// INFO line reports the outcome.
TEST_F(Intents, TurnOffWritesFalseToThePowerAttribute) {
  LogCapture logs;
  core_.add("lamp", DeviceType::Kind::Lightbulb, "Lamp",
            {attr("lamp", 2, AttributeType::Brightness), attr("lamp", 5, AttributeType::PowerState, kReadOnly),
             attr("lamp", 7, AttributeType::PowerState), attr("lamp", 8, AttributeType::PowerState)});
  auto r = run("QarnoTurnOff", {{"did", "lamp"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(common::dump_compact(*r), R"({"dids":["lamp"],"power":false,"skipped":[]})");
  EXPECT_EQ(writes(), (std::vector<RecordedWrite>{{"lamp.attr.7", false, "intent"}}));
  EXPECT_EQ(logs.lines_of("qarno_ai::intent::handlers::qarno_turn"),
            std::vector<std::string>{R"(INFO intent QarnoTurnOff: power=false ok=["lamp"] skipped=[])"});
}

// The area's lights are the lamps with writable power: the plug, the read-only lamp and the lamp
// in another area are left out. Each light gets one true write, and none is skipped since all were
// accepted.
TEST_F(Intents, TurnOnTheLightsOfAnArea) {
  const auto hall = area("Hall");
  const auto other = area("Other");
  light("l1", "One", hall);
  light("l2", "Two", hall);
  plug("sw", "Switch", hall);
  light("l3", "Three", other);
  core_.add("ro", DeviceType::Kind::Lightbulb, "RO", {attr("ro", 1, AttributeType::PowerState, kReadOnly)});
  assign("ro", hall);

  auto r = run("QarnoTurnOn", {{"area", "Hall"}, {"device_type", "light"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(sorted(strings((*r)["dids"])), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ((*r)["power"], true);
  EXPECT_EQ((*r)["skipped"], json::array());
  auto w = writes();
  // Writes to several devices arrive in no fixed order, so each is checked for membership rather
  // than position.
  ASSERT_EQ(w.size(), 2u);
  for (auto& one : w) {
    EXPECT_TRUE(one.attr_id == "l1.attr.1" || one.attr_id == "l2.attr.1") << one.attr_id;
    EXPECT_TRUE(common::json_equal(one.value, json(true)));
    EXPECT_EQ(one.form, "intent");
  }

  // An area without a light of the kind.
  const auto plugs = area("Plugs");
  plug("sw2", "Switch 2", plugs);
  EXPECT_EQ(failure("QarnoTurnOn", {{"area", "plugs"}, {"device_type", "light"}}),
            "invalid slots for intent QarnoTurnOn: no target devices matched");
}

// A refused write or one with no reply within kReplyTimeout moves the device to skipped. The call
// still succeeds while at least one write is accepted.
TEST_F(Intents, RefusedAndSilentWritesAreSkipped) {
  LogCapture logs;
  const auto hall = area("Hall");
  light("ok", "Ok", hall);
  light("no", "No", hall);
  light("mute", "Mute", hall);
  core_.set_reply("no", Reply::Refuse);
  core_.set_reply("mute", Reply::Silent);

  auto r = run("QarnoTurnOn", {{"area", "Hall"}, {"device_type", "light"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(strings((*r)["dids"]), std::vector<std::string>{"ok"});
  EXPECT_EQ(sorted(strings((*r)["skipped"])), (std::vector<std::string>{"mute", "no"}));
  EXPECT_EQ(writes().size(), 3u);
  auto lines = logs.lines_of("qarno_ai::intent::handlers::qarno_turn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"(INFO intent QarnoTurnOn: power=true ok=["ok"] skipped=[)")) << lines[0];
  EXPECT_NE(lines[0].find(R"("mute")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("no")"), std::string::npos);

  // When no write succeeds, the error says that the writes failed.
  EXPECT_EQ(failure("QarnoTurnOff", {{"did", "no"}}),
            R"(PowerState write failed on target devices: "no" (write refused by the device))");
  EXPECT_EQ(failure("QarnoTurnOff", {{"did", "mute"}}),
            R"(PowerState write failed on target devices: "mute" (write timed out))");
}

TEST_F(Intents, LightClampsAndWritesMired) {
  LogCapture logs;
  light("a", "A");
  light("b", "B");
  // The dids are trimmed and written in the order given, and brightness above 100 is clamped to
  // 100.
  auto r = run("QarnoLightControl", {{"dids", " a , b "}, {"brightness", 150}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(common::dump_compact(*r), R"({"brightness_set":true,"dids":["a","b"],"temperature_set":false})");
  EXPECT_EQ(writes(), (std::vector<RecordedWrite>{{"a.attr.2", 100, "intent"}, {"b.attr.2", 100, "intent"}}));
  EXPECT_EQ(logs.lines_of("qarno_ai::intent::handlers::light_control"),
            std::vector<std::string>{
                R"(INFO intent QarnoLightControl: dids=["a", "b"] brightness_set=true temperature_set=false)"});

  struct Case {
    json kelvin;
    std::int64_t mired;
  };
  // Kelvin is clamped to 1000–10000 and then turned into mired as 1,000,000 / K rounded to the
  // nearest integer. For example, 500 clamps to 1000 and gives 1000 mired; 2700 gives 370.37, so
  // 370; and the largest uint64 clamps to 10000 and gives 100 without overflowing.
  const std::vector<Case> cases = {
      {500, 1000},
      {0, 1000},
      {1000, 1000},
      {20000, 100},
      {10000, 100},
      {4000, 250},
      {2700, 370},
      {6500, 154},  // rounded, not cut: 153.8 -> 154
      {json(std::uint64_t{18446744073709551615u}), 100},
  };
  for (const auto& c : cases) {
    const auto before = writes().size();
    auto t = run("QarnoLightControl", {{"dids", "a"}, {"temperature", c.kelvin}});
    ASSERT_TRUE(t) << c.kelvin.dump() << ": " << t.error().to_string();
    EXPECT_EQ(common::dump_compact(*t), R"({"brightness_set":false,"dids":["a"],"temperature_set":true})");
    auto w = writes();
    ASSERT_EQ(w.size(), before + 1) << c.kelvin.dump();
    EXPECT_EQ(w.back(), (RecordedWrite{"a.attr.3", c.mired, "intent"})) << c.kelvin.dump();
    // The mired value is written as a JSON integer, not a float.
    EXPECT_TRUE(w.back().value.is_number_integer());
  }

  // Brightness 0 counts; brightness goes before temperature; no power write.
  const auto before = writes().size();
  // Brightness 0 is a valid value, not a missing one. A colour alongside other values is ignored
  // rather than rejected, 2000 K gives 500 mired, and no power write is made.
  auto both = run("QarnoLightControl", {{"dids", "b"}, {"brightness", 0}, {"temperature", 2000}, {"color", "red"}});
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(common::dump_compact(*both), R"({"brightness_set":true,"dids":["b"],"temperature_set":true})");
  auto w = writes();
  EXPECT_EQ(std::vector<RecordedWrite>(w.begin() + static_cast<std::ptrdiff_t>(before), w.end()),
            (std::vector<RecordedWrite>{{"b.attr.2", 0, "intent"}, {"b.attr.3", 500, "intent"}}));
  // 3000 K gives 333.33, which rounds to 333; 1600 K divides exactly to 625.
  EXPECT_EQ(intent::handlers::light_control::kelvin_to_mired(3000), 333);
  EXPECT_EQ(intent::handlers::light_control::kelvin_to_mired(1600), 625);
}

// Brightness counts only as a non-negative JSON integer: a string, a fractional or even whole
// float, a negative number or a bool is treated as absent. The target is checked before the
// values.
TEST_F(Intents, LightSlotsAndTheirMessages) {
  const auto study = area("Study");
  light("a", "Desk Lamp", study);
  plug("sw", "Kettle", study);
  const std::string prefix = "invalid slots for intent QarnoLightControl: ";
  const std::string need_value =
      prefix + "at least one of brightness, color, or temperature is required (HassLightSet)";
  const std::string need_target = prefix + "provide dids (comma-separated), or both name and area";
  struct Case {
    json slots;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"dids", "a"}, {"brightness", "50"}}, need_value},
      {{{"dids", "a"}, {"brightness", 50.5}}, need_value},
      {{{"dids", "a"}, {"brightness", 50.0}}, need_value},
      {{{"dids", "a"}, {"brightness", -1}}, need_value},
      {{{"dids", "a"}, {"brightness", true}}, need_value},
      {{{"dids", "a"}, {"brightness", nullptr}, {"temperature", "4000"}}, need_value},
      {{{"dids", "a"}}, need_value},
      {{{"brightness", "50"}}, need_target},
      {{{"dids", json::array({"a"})}, {"brightness", 10}}, need_target},
      {{{"dids", " , ,"}, {"name", "Desk Lamp"}, {"brightness", 10}}, need_target},
      {{{"name", "Desk Lamp"}, {"brightness", 10}}, need_target},
      {{{"dids", "a"}, {"color", " red "}},
       prefix + "color is not supported yet; provide brightness and/or temperature"},
      {{{"name", "Kettle"}, {"area", "Study"}, {"brightness", 10}},
       prefix + R"(no matching light named "Kettle" in area "Study")"},
      {{{"name", "Desk Lamp"}, {"area", "Attic"}}, prefix + "unknown area: Attic"},  // targets before values
  };
  for (const auto& c : cases) EXPECT_EQ(failure("QarnoLightControl", c.slots), c.error) << c.slots.dump();
  // No failing case wrote anything, so every rejection happened before any write.
  EXPECT_TRUE(writes().empty());

  // dids of blanks and commas count as none: name-in-area is used.
  auto r = run("QarnoLightControl", {{"dids", " , , "}, {"name", "desk lamp"}, {"area", "STUDY"}, {"brightness", 40}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(common::dump_compact(*r), R"({"brightness_set":true,"dids":["a"],"temperature_set":false})");
  EXPECT_EQ(writes(), (std::vector<RecordedWrite>{{"a.attr.2", 40, "intent"}}));
}

// Ids in dids are not checked for kind. The switch is listed and left unwritten because it has no
// brightness attribute, the flags stay false since nothing was written, and repeated ids are kept.
TEST_F(Intents, LightTargetsByIdAreNotChecked) {
  light("a", "A");
  plug("sw", "Switch");
  // A switch has nothing to dim: listed, not written, flags stay false.
  auto r = run("QarnoLightControl", {{"dids", "sw,sw"}, {"brightness", 30}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(common::dump_compact(*r), R"({"brightness_set":false,"dids":["sw","sw"],"temperature_set":false})");
  EXPECT_TRUE(writes().empty());

  // An unregistered id stops the call; the write before it stays.
  EXPECT_EQ(failure("QarnoLightControl", {{"dids", "a,ghost,sw"}, {"brightness", 30}}), "device not found: ghost");
  EXPECT_EQ(writes(), (std::vector<RecordedWrite>{{"a.attr.2", 30, "intent"}}));
}

// A value flag is true when at least one write of that value succeeded, and dids lists every
// requested id, refused ones included.
TEST_F(Intents, LightFlagsCountOnlySucceededWrites) {
  light("ok", "Ok");
  light("no", "No");
  light("mute", "Mute");
  core_.set_reply("no", Reply::Refuse);
  core_.set_reply("mute", Reply::Silent);

  auto mixed = run("QarnoLightControl", {{"dids", "no,ok"}, {"brightness", 10}});
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  EXPECT_EQ(common::dump_compact(*mixed), R"({"brightness_set":true,"dids":["no","ok"],"temperature_set":false})");

  // When no write succeeds, the error lists each device's failed brightness and temperature writes
  // in dids order, brightness before temperature, each with its reason.
  EXPECT_EQ(failure("QarnoLightControl", {{"dids", "no,mute"}, {"brightness", 10}, {"temperature", 3000}}),
            R"(light write failed on target devices: "no" brightness (write refused by the device), )"
            R"("no" temperature (write refused by the device), "mute" brightness (write timed out), )"
            R"("mute" temperature (write timed out))");
}

}  // namespace
}  // namespace qarno::ai
