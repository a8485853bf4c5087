#pragma once
// The map from intent name to handler that the voice side runs intents
// through.

#include "qarno-ai/src/intent/handler.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace qarno::ai::intent::registry {

// Shared handle; copies refer to the same map (the process's registry in
// AI_CONTEXT and every MCP tool made from it share one). One name maps to at
// most one handler.
//
// Concurrency: every operation may be called from any thread. One
// reader-writer lock guards the map and is held only for the map operation
// itself, never while a handler runs: a running intent never blocks a
// registration or a look-up, and a handler replaced meanwhile finishes the
// calls already under way.
class IntentRegistry {
 public:
  // An empty registry.
  static IntentRegistry create();

  // Registers `handler` under its intent_type, replacing (with a warning
  // "intent <name> is being overwritten") the handler registered under that
  // name before. (`register` itself is a C++ keyword.)
  void register_handler(handler::IntentHandlerPtr handler) const;

  // The handler registered under exactly `name` (case-sensitive), or null.
  handler::IntentHandlerPtr get(std::string_view name) const;

  // Every registered handler once, in no particular order (it may differ
  // between runs).
  std::vector<handler::IntentHandlerPtr> list_handlers() const;

  // The JSON-Schema of the intent's input (an MCP tool's input schema):
  // {"type":"object","properties":<slot_properties_schema>}, plus
  // "required" (the required slots in ascending byte order) when there are
  // any, then the members of input_schema_extra when it is an object,
  // replacing members of the same key.
  static nlohmann::json input_schema_for(const handler::IntentHandler& handler);

  // Runs the intent with the handler registered under its intent_type and
  // gives exactly what the handler gives; UnknownIntent when there is none.
  // The registry (and the handler) stay alive until the run has finished,
  // even if this handle goes first.
  boost::asio::awaitable<handler::IntentResult> handle(types::Intent intent) const;

  struct Inner;

 private:
  explicit IntentRegistry(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace qarno::ai::intent::registry
