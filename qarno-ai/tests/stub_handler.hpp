// A stand-in intent handler for the tests of the intents and of their
// callers.
#pragma once

#include "qarno-ai/src/intent/handler.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qarno::ai::testing {

// A handler whose schema parts and answer the test chooses.
class StubHandler final : public intent::handler::IntentHandler {
 public:
  explicit StubHandler(std::string name, nlohmann::json answer = "done") : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string_view intent_type() const override { return name_; }
  std::string_view description() const override { return "stub"; }
  nlohmann::json slot_properties_schema() const override { return properties; }
  std::vector<std::string_view> required_slots() const override { return required; }
  std::optional<nlohmann::json> input_schema_extra() const override { return extra; }
  boost::asio::awaitable<intent::handler::IntentResult> handle(intent::types::Intent intent) const override {
    co_return nlohmann::json{{"answer", answer_}, {"slots", intent.slots}};
  }

  nlohmann::json properties = nlohmann::json::object();
  std::vector<std::string_view> required;
  std::optional<nlohmann::json> extra;

 private:
  std::string name_;
  nlohmann::json answer_;
};

}  // namespace qarno::ai::testing
