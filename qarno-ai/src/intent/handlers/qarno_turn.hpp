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
boost::asio::awaitable<handler::IntentResult> handle_turn(qarno::core::context::CoreContext core, types::Intent intent,
                                                          std::string intent_name, bool power);

// The two intents differ only in their name, description and the value
// they write.
class TurnHandler : public handler::IntentHandler {
 public:
  std::string_view intent_type() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json slot_properties_schema() const override { return turn_slot_properties_schema(); }
  boost::asio::awaitable<handler::IntentResult> handle(types::Intent intent) const override;

 protected:
  TurnHandler(qarno::core::context::CoreContext core, std::string_view name, std::string_view description, bool power)
      : core_(std::move(core)), name_(name), description_(description), power_(power) {}

 private:
  qarno::core::context::CoreContext core_;
  std::string_view name_;         // a literal
  std::string_view description_;  // a literal
  bool power_;
};

class QarnoTurnOnHandler final : public TurnHandler {
 public:
  explicit QarnoTurnOnHandler(qarno::core::context::CoreContext core);
};

class QarnoTurnOffHandler final : public TurnHandler {
 public:
  explicit QarnoTurnOffHandler(qarno::core::context::CoreContext core);
};

}  // namespace qarno::ai::intent::handlers::qarno_turn
