/*
 * Implements power on and off through a shared TurnHandler. Targets come from a device id, a
 * display name, a name within an area, or an area plus a device-type filter. A boolean is then
 * written to the first writable PowerState attribute of each target in turn. The optional
 * `device_type` slot narrows candidates to lights or leaves them open to any kind. Devices without
 * a writable power attribute, or whose write failed, are reported as skipped, and the call fails
 * only when no device was written.
 */
#include "qarno-ai/src/intent/handlers/qarno_turn.hpp"

#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

namespace qarno::ai::intent::handlers::qarno_turn {
namespace {

constexpr std::string_view kLogTarget = "qarno_ai::intent::handlers::qarno_turn";

using error::IntentError;
using target_resolve::Resolved;
using target_resolve::TargetKind;

Resolved<std::vector<std::string>> resolve_target_dids(const qarno::core::context::CoreContext& core,
                                                       const types::Intent& intent, const std::string& intent_name) {
  const auto did = intent.slot_str("did");
  const auto name = intent.slot_str("name");
  const auto area = intent.slot_str("area");
  const auto device_type = intent.slot_str("device_type");

  // At least one target source is required; `area` alone is refused unless `device_type` is also
  // given.
  if (!did && !name && !(area && device_type)) {
    return tl::unexpected(IntentError::invalid_slots(
        intent_name, "provide did, or name, or name+area, or area+device_type (e.g. \"light\")"));
  }
  // The filter is checked before any lookup, so a bad `device_type` is refused even when `did` is
  // given.
  auto kind = target_kind_from_device_type_slot(device_type, intent_name);
  if (!kind) return tl::unexpected(std::move(kind.error()));

  // An explicit id takes precedence over every other slot, but it must still pass
  // device_matches_kind for the chosen filter, or the call fails with InvalidSlots.
  if (did) {
    auto device = core.device_manager().get_dev(*did);
    if (!device) return tl::unexpected(IntentError::other("device not found: " + *did));
    if (!target_resolve::device_matches_kind(*kind, *device)) {
      return tl::unexpected(
          IntentError::invalid_slots(intent_name, "device has no matching switchable power for this intent"));
    }
    return std::vector<std::string>{*did};
  }
  // Name plus area yields exactly one id or the resolver's error.
  if (name && area) {
    auto one = target_resolve::resolve_did_by_area_name(core, intent_name, *name, *area, *kind);
    if (!one) return tl::unexpected(std::move(one.error()));
    return std::vector<std::string>{std::move(*one)};
  }
  // A name alone may match several devices. Reaching the last line means `area` and `device_type`
  // are both present, by the check at the top.
  if (name) return target_resolve::resolve_dids_by_display_name(core, intent_name, *name, *kind);
  return target_resolve::list_dids_in_area(core, intent_name, *area, *kind);
}

}  // namespace

nlohmann::json turn_slot_properties_schema() {
  const nlohmann::json nullable_string = nlohmann::json::array({"string", "null"});
  // Every slot is an optional, nullable string with only a description.
  auto member = [&](const char* description) {
    return nlohmann::json{{"description", description}, {"type", nullable_string}};
  };
  return nlohmann::json{
      {"did", member("Qarno device id")},
      {"name", member("Device display name (with area)")},
      {"area", member("Area name or alias")},
      {"device_type", member("Optional filter: omit = any switchable device; \"light\" or \"lights\" = lights only "
                             "(area/name resolution and batch-in-area).")},
  };
}

Resolved<TargetKind> target_kind_from_device_type_slot(const std::optional<std::string>& device_type,
                                                       std::string_view intent) {
  // A missing or blank filter means any switchable device.
  if (!device_type) return TargetKind::Any;
  const std::string_view trimmed = qarno::common::utils::trim_white_space(*device_type);
  if (trimmed.empty()) return TargetKind::Any;
  // ASCII folding is enough: no other code point lower-cases to these letters
  // alone (U+0130 brings a combining dot, U+212A gives "k").
  std::string lower(trimmed);
  // Only A to Z are changed and other bytes stay as they are, so "LIGHTS" or " Light " match after
  // trimming, and anything else fails.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "light" || lower == "lights") return TargetKind::Light;
  // The error quotes the trimmed text, not the raw slot.
  return tl::unexpected(IntentError::invalid_slots(
      std::string(intent), fmt::format("unsupported device_type filter {}; use \"light\", \"lights\", or omit",
                                       qarno::common::utils::debug_quoted(trimmed))));
}

boost::asio::awaitable<handler::IntentResult> handle_turn(qarno::core::context::CoreContext core, types::Intent intent,
                                                          std::string intent_name, bool power) {
  auto targets = resolve_target_dids(core, intent, intent_name);
  if (!targets) co_return tl::unexpected(std::move(targets.error()));
  // An empty match, e.g. an area with no fitting devices, is reported as InvalidSlots, not as a
  // success that did nothing.
  if (targets->empty()) co_return tl::unexpected(IntentError::invalid_slots(intent_name, "no target devices matched"));

  // write_power_all: one device after the other, each awaited.
  std::vector<std::string> written;
  std::vector<std::string> skipped;
  std::vector<std::string> failures;  // "<did>" (<reason>) of writes that did not succeed
  for (auto& did : *targets) {
    // The device may have gone since resolution; a missing device, or one without a writable
    // PowerState, is skipped rather than treated as an error.
    auto device = core.device_manager().get_dev(did);
    auto attr = device
                    ? target_resolve::first_writable(*device, qarno::core::model::attribute::AttributeType::PowerState)
                    : nullptr;
    if (!attr) {
      // `did` is moved out of the target list, which is not read again after the loop.
      skipped.push_back(std::move(did));
      continue;
    }
    // Each write is awaited before the next device, so writes happen strictly one at a time in
    // target order.
    auto outcome = co_await core.state_machine().write_attribute_sync(attr->iid(), nlohmann::json(power), "intent");
    if (outcome) {
      written.push_back(std::move(did));
    } else {
      failures.push_back(fmt::format("{} ({})", qarno::common::utils::debug_quoted(did),
                                     qarno::core::state::to_string(outcome.error())));
      // A failed device appears both in `failures`, for the error text, and in `skipped`, for the
      // result.
      skipped.push_back(std::move(did));
    }
  }

  QLOG_INFO(kLogTarget, "intent {}: power={} ok={} skipped={}", intent_name, power, target_resolve::debug_list(written),
            target_resolve::debug_list(skipped));
  // With no success at all, write failures take precedence over the plain no-writable message. Any
  // single success makes the call succeed, with the rest listed as skipped.
  if (written.empty()) {
    if (!failures.empty()) {
      co_return tl::unexpected(
          IntentError::other(fmt::format("PowerState write failed on target devices: {}", fmt::join(failures, ", "))));
    }
    co_return tl::unexpected(IntentError::other("no writable PowerState on target devices"));
  }
  // E.g. two lights where the second rejects the write give {"dids": [first], "power": true,
  // "skipped": [second]}.
  co_return nlohmann::json{{"dids", std::move(written)}, {"power", power}, {"skipped", std::move(skipped)}};
}

boost::asio::awaitable<handler::IntentResult> TurnHandler::handle(types::Intent intent) const {
  // The name is passed as an owned string, so the coroutine frame does not refer back to the
  // handler's members.
  return handle_turn(core_, std::move(intent), std::string(name_), power_);
}

// Writes true; its description lists the targeting forms that resolve_target_dids accepts.
QarnoTurnOnHandler::QarnoTurnOnHandler(qarno::core::context::CoreContext core)
    : TurnHandler(std::move(core), "QarnoTurnOn",
                  "Turns on devices (HassTurnOn-style). Targets: did; or name only (match display name); or "
                  "name+area; or area+device_type=\"light\" for all lights in area. Optional device_type: omit = any "
                  "powered device, \"light\" = light only.",
                  true) {}

// Writes false and otherwise behaves like turn on, through the same handle_turn path.
QarnoTurnOffHandler::QarnoTurnOffHandler(qarno::core::context::CoreContext core)
    : TurnHandler(std::move(core), "QarnoTurnOff", "Turns off devices (HassTurnOff-style). Same targeting as turn on.",
                  false) {}

}  // namespace qarno::ai::intent::handlers::qarno_turn
