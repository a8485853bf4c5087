// The intent model: slot reading, the registry, input schemas, the
// process-wide set-up and the list-devices intent.

#include "qarno-ai/src/intent/handlers/list_devices.hpp"
#include "qarno-ai/src/intent/registry.hpp"
#include "qarno-ai/src/lib.hpp"
#include "qarno-ai/tests/core_harness.hpp"
#include "qarno-ai/tests/stub_handler.hpp"
#include "qarno-common/src/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace qarno::ai {
namespace {

using intent::error::IntentError;
using intent::handler::IntentHandler;
using intent::handler::IntentResult;
using intent::registry::IntentRegistry;
using intent::types::Intent;
using nlohmann::json;
using qarno::testing::LogCapture;
using qarno::testing::run_sync;
using testing::AttributeType;
using testing::CoreHarness;
using testing::DeviceType;
using testing::StubHandler;

Intent make_intent(std::string type, json slots = json::object()) { return Intent{std::move(type), std::move(slots)}; }

// Slot strings are trimmed of Unicode white space as well as ASCII, and only a string that is
// still non-blank after trimming counts; every other JSON kind, an absent key or a key that
// differs only in case gives nullopt.
TEST(IntentSlots, SlotStrTrimsUnicodeWhiteSpaceAndTakesOnlyNonBlankStrings) {
  const json slots = {
      {"padded", "  Desk Lamp  "},
      {"unicode", "\u3000\u00a0台灯\u2003\n"},  // ideographic, no-break and em space, line feed
      {"blank", "   "},
      {"empty", ""},
      {"null", nullptr},
      {"number", 5},
      {"bool", true},
      {"array", json::array({"a"})},
      {"object", json::object({{"a", "b"}})},
  };
  const Intent intent = make_intent("X", slots);
  EXPECT_EQ(intent.slot_str("padded"), "Desk Lamp");
  EXPECT_EQ(intent.slot_str("unicode"), "台灯");
  // "PADDED" shows that slot keys are matched case-sensitively, while "missing" covers an absent
  // key; neither is an error.
  for (const char* key : {"blank", "empty", "null", "number", "bool", "array", "object", "missing", "PADDED"}) {
    EXPECT_EQ(intent.slot_str(key), std::nullopt) << key;
  }
  // Slots that are not an object hold nothing.
  EXPECT_EQ(make_intent("X", json::array({"padded"})).slot_str("padded"), std::nullopt);
}

// slot_str_list splits one string at commas, trims each piece with the same Unicode-aware rule as
// slot_str, and drops the pieces left empty while keeping repeats in order.
TEST(IntentSlots, SlotStrListSplitsAtCommasAndDropsEmptyPieces) {
  struct Case {
    json value;
    std::vector<std::string> expected;
  };
  // A value that is not a string yields an empty list. This holds even for a JSON array of
  // strings, which the caller cannot pass as a list this way.
  const std::vector<Case> cases = {
      {" a , , b ,, c ", {"a", "b", "c"}},
      {"a,a", {"a", "a"}},  // duplicates stay
      {",", {}},
      {" , \u3000, ", {}},
      {"lamp.1", {"lamp.1"}},
      {json::array({"a", "b"}), {}},
      {nullptr, {}},
      {7, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_intent("X", {{"dids", c.value}}).slot_str_list("dids"), c.expected) << c.value.dump();
  }
  // An absent slot also gives an empty list rather than an error, so callers must treat "no ids"
  // and "slot missing" alike.
  EXPECT_TRUE(make_intent("X").slot_str_list("dids").empty());
}

// Each error kind renders its own text: unknown_intent keeps the name as given, invalid_slots
// prefixes the intent name, and other passes its message through unchanged.
TEST(IntentError, DisplayTexts) {
  EXPECT_EQ(IntentError::unknown_intent("qarnoturnon").to_string(), "unknown intent: qarnoturnon");
  EXPECT_EQ(IntentError::invalid_slots("QarnoTurnOn", "name is empty").to_string(),
            "invalid slots for intent QarnoTurnOn: name is empty");
  EXPECT_EQ(IntentError::other("device not found: a").to_string(), "device not found: a");
}

// Registering a name that is already present replaces its handler and logs exactly one WARN line
// on the registry's logger, so the handler count stays at four.
TEST(IntentRegistry, RegisteringAgainReplacesTheHandlerAndWarns) {
  LogCapture logs;
  auto registry = IntentRegistry::create();
  for (auto name : {"QarnoListDevices", "QarnoLightControl", "QarnoTurnOn", "QarnoTurnOff"})
    registry.register_handler(std::make_shared<StubHandler>(name, "first"));
  // The first registration of each distinct name is silent; only an overwrite logs.
  EXPECT_EQ(logs.count_prefix("intent "), 0u);

  registry.register_handler(std::make_shared<StubHandler>("QarnoTurnOn", "second"));
  EXPECT_EQ(logs.lines_of("qarno_ai::intent::registry"),
            std::vector<std::string>{"WARN intent QarnoTurnOn is being overwritten"});
  EXPECT_EQ(registry.list_handlers().size(), 4u);

  // The echoed answer "second" proves that dispatch reaches the replacing handler, and the echoed
  // slots show that the intent's slots reach the handler untouched.
  auto result = run_sync(registry.handle(make_intent("QarnoTurnOn", {{"did", "a"}})));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"answer", "second"}, {"slots", {{"did", "a"}}}}));

  // Copies of the handle share the one map.
  IntentRegistry copy = registry;
  // The registration through the copy is visible in the original, so IntentRegistry behaves as a
  // handle to one shared map, not as a value snapshot.
  copy.register_handler(std::make_shared<StubHandler>("Extra"));
  EXPECT_NE(registry.get("Extra"), nullptr);
}

// Lookup by name does no case folding and no trimming.
TEST(IntentRegistry, NamesMatchExactly) {
  auto registry = IntentRegistry::create();
  registry.register_handler(std::make_shared<StubHandler>("QarnoTurnOn"));
  EXPECT_NE(registry.get("QarnoTurnOn"), nullptr);
  EXPECT_EQ(registry.get("qarnoturnon"), nullptr);
  EXPECT_EQ(registry.get("QarnoTurnOn "), nullptr);

  // Handling an unregistered name returns an unknown_intent error value; it does not throw and
  // does not return null.
  auto result = run_sync(registry.handle(make_intent("qarnoturnon")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), IntentError::unknown_intent("qarnoturnon"));
  EXPECT_EQ(result.error().to_string(), "unknown intent: qarnoturnon");
}

// The lambda's registry handle is destroyed before the returned awaitable is run, so the call
// succeeds only if the awaitable keeps its own reference to the shared registry.
TEST(IntentRegistry, HandleKeepsTheRegistryAliveWhenTheCallerDropsItsHandle) {
  boost::asio::awaitable<IntentResult> pending = [] {
    auto registry = IntentRegistry::create();
    registry.register_handler(std::make_shared<StubHandler>("A", 1));
    return registry.handle(make_intent("A"));
  }();
  auto result = run_sync(std::move(pending));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["answer"], 1);
}

// input_schema_for wraps the handler's properties in an object schema. A non-empty required list
// appears in sorted order ({"name", "area"} comes out as ["area", "name"]), and an empty one is
// left out.
TEST(IntentRegistry, InputSchema) {
  StubHandler h("X");
  h.properties = {{"name", {{"type", "string"}}}};
  EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(h)),
            R"({"properties":{"name":{"type":"string"}},"type":"object"})");

  h.required = {"name", "area"};
  EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(h)),
            R"({"properties":{"name":{"type":"string"}},"required":["area","name"],"type":"object"})");

  h.required = {};
  // The keys of an object extra are merged into the schema and can override "type".
  h.extra = json{{"type", "other"}, {"allOf", json::array()}};
  EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(h)),
            R"({"allOf":[],"properties":{"name":{"type":"string"}},"type":"other"})");

  // Extra values that are not objects are ignored, and so is a properties
  // value of any kind passed through as it is.
  h.properties = json::array({1});
  for (const json& ignored : {json::array({"type", "x"}), json(nullptr), json("s"), json(3), json(true)}) {
    h.extra = ignored;
    EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(h)), R"({"properties":[1],"type":"object"})")
        << ignored.dump();
  }
}

// Three readers look up and list handlers without pause while the main thread registers 2000
// handlers under 17 names. No read may miss "Stable" or see a null entry, and the final count is
// 18 because re-registration replaces instead of adding.
TEST(IntentRegistry, ConcurrentLookupsAndRegistrations) {
  auto registry = IntentRegistry::create();
  registry.register_handler(std::make_shared<StubHandler>("Stable"));
  std::vector<std::jthread> readers;
  std::atomic<int> misses{0};
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!registry.get("Stable")) ++misses;
        for (auto& h : registry.list_handlers())
          if (!h) ++misses;
      }
    });
  }
  for (int i = 0; i < 2000; ++i)
    registry.register_handler(std::make_shared<StubHandler>("Churn" + std::to_string(i % 17)));
  // Stop is requested and every thread joined before misses is read, so the final count includes
  // every reader iteration.
  for (auto& t : readers) {
    t.request_stop();
    t.join();
  }
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(registry.list_handlers().size(), 18u);
}

class ListDevices : public ::testing::Test {
 protected:
  // Each call builds a fresh handler over the harness context. A failed result records a test
  // failure and returns null JSON, so later checks fail instead of dereferencing an error.
  json list(json slots = json::object()) {
    intent::handlers::list_devices::ListDevicesHandler handler(core_.ctx());
    auto result = core_.run(handler.handle(make_intent("QarnoListDevices", std::move(slots))));
    EXPECT_TRUE(result);
    return result ? *result : json();
  }
  CoreHarness core_;
};

TEST_F(ListDevices, SchemaAndDescription) {
  intent::handlers::list_devices::ListDevicesHandler handler(core_.ctx());
  EXPECT_EQ(handler.intent_type(), "QarnoListDevices");
  EXPECT_EQ(handler.description(), "List Qarno core devices (did, name, device_type) for planning control intents.");
  // The list intent takes no slots, so its schema has empty properties and no required list.
  EXPECT_EQ(common::dump_compact(IntentRegistry::input_schema_for(handler)), R"({"properties":{},"type":"object"})");
}

// With no devices registered, the handler returns an empty array rather than null or an error.
TEST_F(ListDevices, EmptyRegistryGivesAnEmptyArray) { EXPECT_EQ(common::dump_compact(list()), "[]"); }

TEST_F(ListDevices, ListsEveryDeviceWithItsTypeNameAndIgnoresSlots) {
  // The blank custom name and the padded lamp name show below that names are returned as stored,
  // untrimmed; a custom type reports "Custom", not its label "Kettle".
  core_.add("lamp", DeviceType::Kind::Lightbulb, "  Desk Lamp ", {testing::attr("lamp", 1, AttributeType::PowerState)});
  core_.add("custom", DeviceType::custom("Kettle"), "", {});
  core_.add("sensor", DeviceType::Kind::TemperatureHumiditySensor, "温湿度计", {});

  // The "name" slot is passed to show that it is ignored: all three devices come back.
  json items = list({{"name", "Desk Lamp"}});
  ASSERT_TRUE(items.is_array());
  std::vector<std::string> texts;
  for (auto& item : items) texts.push_back(common::dump_compact(item));
  std::sort(texts.begin(), texts.end());  // the registry's order is unspecified
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"device_type":"Custom","did":"custom","name":""})",
                       R"({"device_type":"Lightbulb","did":"lamp","name":"  Desk Lamp "})",
                       R"({"device_type":"TemperatureHumiditySensor","did":"sensor","name":"温湿度计"})",
                   }));
}

// The process-wide context is set once per process: this one test owns it.
TEST(AiContext, InitPublishesTheRegistryOnce) {
  // Both globals are unset before the first init. This only holds if no other test in the process
  // calls init.
  EXPECT_EQ(global_intent_registry(), std::nullopt);
  EXPECT_EQ(ai_context(), nullptr);

  CoreHarness core;
  core.run(init(core.ctx()));
  auto first = global_intent_registry();
  ASSERT_TRUE(first);
  EXPECT_NE(first->get("QarnoListDevices"), nullptr);
  const QarnoAiContext* ctx = ai_context();
  ASSERT_NE(ctx, nullptr);

  // A second init changes nothing; every call gives the same registry.
  CoreHarness other;
  other.run(init(other.ctx()));
  EXPECT_EQ(ai_context(), ctx);
  first->register_handler(std::make_shared<StubHandler>("Marker"));
  EXPECT_NE(global_intent_registry()->get("Marker"), nullptr);
}

}  // namespace
}  // namespace qarno::ai
