#pragma once
// QarnoTurnOn and QarnoTurnOff: switch devices named by id, by display name,
// by name within an area, or all lights of an area.

#include "qarno-ai/src/intent/handler.hpp"
#include "qarno-ai/src/intent/target_resolve.hpp"
#include "qarno-core/src/context.hpp"

#include <optional>
#include <string>

namespace qarno::ai::intent::handlers::qarno_turn {

// The "properties" schema of the four optional slots did, name, area and
// device_type.
nlohmann::json turn_slot_properties_schema();

// Any when no text (or a blank one) is given; Light for "light" or "lights"
// in any letter case; InvalidSlots for anything else.
target_resolve::Resolved<target_resolve::TargetKind> target_kind_from_device_type_slot(
    const std::optional<std::string>& device_type, std::string_view intent);

// The shared body of both intents. Targets come from the first rule that
// applies: did; name + area; name; area + device_type; else InvalidSlots.
// Each target's first writable PowerState gets `power`, one device after
// the other. Succeeds with {"dids": written, "power", "skipped": the rest}
// when at least one write succeeded; a target without a writable power
// attribute, vanished meanwhile, or whose write was refused or timed out is
// skipped. Writes made before a failure stay.
boost::asio::awaitable<handler::IntentResult> handle_turn(qarno::core::context::CoreContext core,
                                                          types::Intent intent, std::string intent_name, bool power);

class QarnoTurnOnHandler final : public handler::IntentHandler {
 public:
  explicit QarnoTurnOnHandler(qarno::core::context::CoreContext core) : core_(std::move(core)) {}
  std::string_view intent_type() const override;
  std::string_view description() const override;
  nlohmann::json slot_properties_schema() const override { return turn_slot_properties_schema(); }
  boost::asio::awaitable<handler::IntentResult> handle(types::Intent intent) const override;

 private:
  qarno::core::context::CoreContext core_;
};

class QarnoTurnOffHandler final : public handler::IntentHandler {
 public:
  explicit QarnoTurnOffHandler(qarno::core::context::CoreContext core) : core_(std::move(core)) {}
  std::string_view intent_type() const override;
  std::string_view description() const override;
  nlohmann::json slot_properties_schema() const override { return turn_slot_properties_schema(); }
  boost::asio::awaitable<handler::IntentResult> handle(types::Intent intent) const override;

 private:
  qarno::core::context::CoreContext core_;
};

}  // namespace qarno::ai::intent::handlers::qarno_turn
