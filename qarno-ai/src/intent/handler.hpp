#pragma once
// The contract of one intent.

#include "qarno-ai/src/intent/error.hpp"
#include "qarno-ai/src/intent/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qarno::ai::intent::handler {

using IntentResult = tl::expected<nlohmann::json, error::IntentError>;

// Held through shared handles (the registry, the MCP tools and running calls
// share one handler). `handle` may run several times at once, from any
// thread; the handlers of the system keep no state besides their core
// context handle. A caller of `handle` keeps the handler alive until the
// returned awaitable has finished (the registry does).
class IntentHandler {
 public:
  virtual ~IntentHandler() = default;

  // The intent name; constant for the handler's life.
  virtual std::string_view intent_type() const = 0;
  // What the intent does, for the assistant.
  virtual std::string_view description() const = 0;
  // The JSON-Schema "properties" object of the slots.
  virtual nlohmann::json slot_properties_schema() const = 0;
  // Slot names that must be present.
  virtual std::vector<std::string_view> required_slots() const { return {}; }
  // Further members of the input schema; an object's members are merged in.
  virtual std::optional<nlohmann::json> input_schema_extra() const { return std::nullopt; }

  virtual boost::asio::awaitable<IntentResult> handle(types::Intent intent) const = 0;
};

using IntentHandlerPtr = std::shared_ptr<const IntentHandler>;

}  // namespace qarno::ai::intent::handler
