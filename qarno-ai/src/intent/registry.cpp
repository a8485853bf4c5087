/*
 * Keeps the map from intent name to handler behind one shared_ptr, so every copy of IntentRegistry
 * sees the same handlers. Registration takes the writer lock, while look-ups and listing take the
 * reader lock. Each lock is released before any handler code runs. handle looks the handler up and
 * awaits it inside a free coroutine that owns a copy of the registry handle. input_schema_for
 * builds an input schema from the handler's slot methods and reads no shared state.
 */
#include "qarno-ai/src/intent/registry.hpp"

#include "qarno-common/src/log.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace qarno::ai::intent::registry {
namespace {

constexpr std::string_view kLogTarget = "qarno_ai::intent::registry";

// Transparent hashing, so that look-ups by string_view make no copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct IntentRegistry::Inner {
  mutable std::shared_mutex mutex;
  // std::equal_to<> and NameHash's is_transparent together let find take a string_view directly,
  // so get builds no temporary std::string.
  std::unordered_map<std::string, handler::IntentHandlerPtr, NameHash, std::equal_to<>> handlers;  // guarded by mutex
};

IntentRegistry IntentRegistry::create() { return IntentRegistry(std::make_shared<Inner>()); }

void IntentRegistry::register_handler(handler::IntentHandlerPtr handler) const {
  // The name is copied before the handler is moved into the map, because the log line below still
  // needs it after the move.
  std::string name(handler->intent_type());
  handler::IntentHandlerPtr replaced;
  {
    std::unique_lock lock(inner_->mutex);
    // For a new name, operator[] inserts an empty slot, so replaced stays null and no warning is
    // logged.
    auto& slot = inner_->handlers[name];
    replaced = std::exchange(slot, std::move(handler));
  }
  if (replaced) {
    // The old handler goes outside the lock: its destructor is not ours.
    replaced.reset();
    QLOG_WARN(kLogTarget, "intent {} is being overwritten", name);
  }
}

handler::IntentHandlerPtr IntentRegistry::get(std::string_view name) const {
  std::shared_lock lock(inner_->mutex);
  auto it = inner_->handlers.find(name);
  // The shared_ptr is copied while the lock is held, so the caller keeps the handler alive even if
  // it is replaced right after.
  return it == inner_->handlers.end() ? nullptr : it->second;
}

std::vector<handler::IntentHandlerPtr> IntentRegistry::list_handlers() const {
  std::shared_lock lock(inner_->mutex);
  std::vector<handler::IntentHandlerPtr> out;
  out.reserve(inner_->handlers.size());
  for (const auto& [name, h] : inner_->handlers) out.push_back(h);
  return out;
}

nlohmann::json IntentRegistry::input_schema_for(const handler::IntentHandler& handler) {
  auto required = handler.required_slots();
  // The list is sorted so its order does not depend on the handler: {"name","area"} becomes
  // ["area","name"].
  std::sort(required.begin(), required.end());
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = "object";
  schema["properties"] = handler.slot_properties_schema();
  if (!required.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (auto name : required) list.push_back(std::string(name));
    schema["required"] = std::move(list);
  }
  // Extras are applied last, so an extra "required" or "properties" key overwrites the one built
  // above.
  if (auto extra = handler.input_schema_extra(); extra && extra->is_object()) {
    for (auto& [key, value] : extra->items()) schema[key] = value;
  }
  return schema;
}

namespace {

// A free coroutine holding its own copy of the map's handle: a member
// coroutine would keep `this`, which the caller may drop before awaiting.
boost::asio::awaitable<handler::IntentResult> run(IntentRegistry registry, types::Intent intent) {
  auto handler = registry.get(intent.intent_type);
  if (!handler) co_return tl::unexpected(error::IntentError::unknown_intent(std::move(intent.intent_type)));
  co_return co_await handler->handle(std::move(intent));
}

}  // namespace

boost::asio::awaitable<handler::IntentResult> IntentRegistry::handle(types::Intent intent) const {
  return run(*this, std::move(intent));
}

}  // namespace qarno::ai::intent::registry
