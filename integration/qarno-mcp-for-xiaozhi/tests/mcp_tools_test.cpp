// The voice intents as MCP tools: what a tool call gives for each outcome of
// the intent, and the registration of every intent as one tool.

#include "integration/qarno-mcp-for-xiaozhi/src/mcp_tools.hpp"
#include "qarno-ai/src/intent/registry.hpp"
#include "qarno-ai/tests/stub_handler.hpp"
#include "tests/support/run_sync.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace qarno::mcp_for_xiaozhi::mcp_tools {
namespace {

using ai::intent::error::IntentError;
using ai::intent::handler::IntentHandler;
using ai::intent::handler::IntentResult;
using ai::intent::registry::IntentRegistry;
using ai::intent::types::Intent;
using nlohmann::json;
using ai::testing::StubHandler;
using qarno::testing::run_sync;

// A handler that gives a fixed outcome.
class FixedHandler final : public IntentHandler {
 public:
  // The handler ignores the Intent it is given and returns the stored outcome, so each test
  // decides exactly what the tool sees: a JSON value, or an IntentError passed in as
  // tl::unexpected.
  FixedHandler(std::string name, IntentResult outcome) : name_(std::move(name)), outcome_(std::move(outcome)) {}
  std::string_view intent_type() const override { return name_; }
  std::string_view description() const override { return "fixed"; }
  json slot_properties_schema() const override { return json::object(); }
  boost::asio::awaitable<IntentResult> handle(Intent) const override { co_return outcome_; }

 private:
  std::string name_;
  IntentResult outcome_;
};

// The text of the tool result's single Text content item, together with the result's error flag.
struct ToolOutcome {
  std::string text;
  bool is_error;
};

// Builds a tool whose name and intent name are the same, then runs execute to completion on the
// calling thread. It expects exactly one content item of the Text kind, and yields empty text when
// there is none.
ToolOutcome call_tool(const IntentRegistry& registry, const std::string& name, json arguments) {
  IntentAsMcpTool tool({name, "d", json::object()}, name, registry);
  auto result = run_sync(tool.execute(std::move(arguments)));
  EXPECT_TRUE(result.has_value()) << "a tool call never fails";
  // A value-initialized outcome has empty text and is_error set to false, so the caller's checks
  // fail instead of reading a missing result.
  if (!result) return {};
  EXPECT_EQ(result->content.size(), 1u);
  const auto* text = std::get_if<wrenfold::core::types::ToolContent::Text>(&result->content.at(0).value);
  EXPECT_NE(text, nullptr);
  return {text ? text->text : "", result->is_error};
}

// The keys are inserted as skipped, power, dids but are expected as dids, power, skipped: the
// output is nlohmann's sorted object order, dumped with an indent of two. Inner quotes come out
// escaped, and non-ASCII text comes out unchanged.
TEST(IntentAsMcpTool, WritesTheResultIndentedWithSortedKeys) {
  json built = json::object();
  built["skipped"] = json::array();
  built["power"] = true;
  built["dids"] = json::array({"a"});
  const std::pair<json, std::string> cases[] = {
      {built, "{\n  \"dids\": [\n    \"a\"\n  ],\n  \"power\": true,\n  \"skipped\": []\n}"},
      {json::object(), "{}"},
      {nullptr, "null"},
      {"ok", "\"ok\""},
      {json{{"name", "台灯 \"A\""}, {"n", 1.5}}, "{\n  \"n\": 1.5,\n  \"name\": \"台灯 \\\"A\\\"\"\n}"},
  };
  for (const auto& [value, text] : cases) {
    // Each case gets a fresh registry, so every one of them holds a single handler named Fixed.
    auto registry = IntentRegistry::create();
    registry.register_handler(std::make_shared<FixedHandler>("Fixed", value));
    auto out = call_tool(registry, "Fixed", json::object());
    EXPECT_EQ(out.text, text) << value.dump();
    EXPECT_FALSE(out.is_error);
  }
}

// A handler error and an unregistered intent both still give a value from execute. Only is_error
// and the text mark the failure.
TEST(IntentAsMcpTool, FailuresAreResultsWithTheErrorTextAlone) {
  auto registry = IntentRegistry::create();
  registry.register_handler(
      std::make_shared<FixedHandler>("Turn", tl::unexpected(IntentError::invalid_slots("Turn", "no target"))));
  auto failed = call_tool(registry, "Turn", json::object());
  EXPECT_EQ(failed.text, "invalid slots for intent Turn: no target");
  EXPECT_TRUE(failed.is_error);

  auto gone = call_tool(registry, "Gone", json::object());
  EXPECT_EQ(gone.text, "unknown intent: Gone");
  EXPECT_TRUE(gone.is_error);
}

// StubHandler's result text is parsed, and its slots field is compared. Non-object arguments
// (null, an array, a string, a number) become empty slots, while an object is passed through
// unchanged.
TEST(IntentAsMcpTool, ArgumentsThatAreNoObjectGiveNoSlots) {
  auto registry = IntentRegistry::create();
  registry.register_handler(std::make_shared<StubHandler>("Echo"));
  for (const json& arguments : {json(nullptr), json::array({1}), json("dids"), json(3)})
    EXPECT_EQ(json::parse(call_tool(registry, "Echo", arguments).text)["slots"], json::object()) << arguments.dump();
  EXPECT_EQ(json::parse(call_tool(registry, "Echo", json{{"dids", "a"}}).text)["slots"], (json{{"dids", "a"}}));
}

TEST(RegisterIntentsAsMcpTools, OneToolPerIntentAndAClashStopsIt) {
  auto registry = IntentRegistry::create();
  auto turn = std::make_shared<StubHandler>("Turn");
  // These extra properties and the required list make the two intents' schemas differ, so the
  // per-tool schema check below can tell them apart.
  turn->properties = json{{"dids", {{"type", "string"}}}};
  turn->required = {"dids"};
  registry.register_handler(turn);
  registry.register_handler(std::make_shared<StubHandler>("List"));

  wrenfold::registry::ToolRegistry tools;
  ASSERT_TRUE(register_intents_as_mcp_tools(registry, tools).has_value());
  auto listed = tools.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& info : *listed) {
    auto handler = registry.get(info.name);
    ASSERT_NE(handler, nullptr) << info.name;
    EXPECT_EQ(info.description, "stub");
    EXPECT_EQ(info.input_schema, IntentRegistry::input_schema_for(*handler));
  }

  // Registering again clashes at the first name.
  auto clash = register_intents_as_mcp_tools(registry, tools);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().code(), -32001);
  EXPECT_NE(clash.error().display().find("already registered"), std::string::npos) << clash.error().display();
  // The failed second call leaves the two earlier tools in place and adds no duplicate.
  EXPECT_EQ(tools.list()->size(), 2u);

  wrenfold::registry::ToolRegistry empty_tools;
  // An empty intent registry registers successfully and adds no tools.
  EXPECT_TRUE(register_intents_as_mcp_tools(IntentRegistry::create(), empty_tools).has_value());
  EXPECT_TRUE(empty_tools.list()->empty());
}

}  // namespace
}  // namespace qarno::mcp_for_xiaozhi::mcp_tools
