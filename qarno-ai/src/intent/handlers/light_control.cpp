/*
 * Carries out the light-control intent. It picks target device ids from the `dids` slot or from a
 * `name` plus `area` pair, then reads and clamps the brightness and temperature slots. Each
 * requested value is written to the first writable attribute of the matching type on every target,
 * one awaited write at a time. The handler class supplies its name, description and JSON schemas,
 * and hands `handle` to a free coroutine that takes its own copy of the core context. Failed
 * writes are gathered as text and become an error only when no write of either kind succeeded.
 */
#include "qarno-ai/src/intent/handlers/light_control.hpp"

#include "qarno-ai/src/intent/target_resolve.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qarno::ai::intent::handlers::light_control {
namespace {

constexpr std::string_view kLogTarget = "qarno_ai::intent::handlers::light_control";
// The intent name, also used as the intent of every InvalidSlots error built by `invalid`.
constexpr std::string_view kIntent = "QarnoLightControl";

// The clamp bounds are the same constants the schema uses for minimum and maximum, so the
// advertised range and the clamping agree.
constexpr std::int64_t kMaxBrightness = 100;
constexpr std::int64_t kMinKelvin = 1000;
constexpr std::int64_t kMaxKelvin = 10000;

using error::IntentError;
using qarno::core::model::attribute::AttributeType;

IntentError invalid(std::string message) {
  return IntentError::invalid_slots(std::string(kIntent), std::move(message));
}

// A slot that holds a JSON number with a non-negative integer value. 50.0,
// "50", -1, true and null do not count.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& slots, std::string_view key) {
  // A slots value that is not an object, such as null or an array, counts as if the slot were
  // absent.
  if (!slots.is_object()) return std::nullopt;
  auto it = slots.find(key);
  if (it == slots.end()) return std::nullopt;
  // Unsigned values are checked first; floats such as 50.0 fail both integer checks.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    // Negative integers fall through to nullopt, so -1 is treated as a missing slot, not clamped
    // to 0.
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

tl::expected<std::vector<std::string>, IntentError> resolve_targets(const qarno::core::context::CoreContext& core,
                                                                    const types::Intent& intent) {
  // A non-empty `dids` list takes precedence, and `name` and `area` are not looked at then.
  auto dids = intent.slot_str_list("dids");
  if (!dids.empty()) return dids;
  const auto name = intent.slot_str("name");
  const auto area = intent.slot_str("area");
  // Both are needed; only one of them leads to the InvalidSlots error below. The lookup is
  // restricted to lights.
  if (name && area) {
    auto one = target_resolve::resolve_did_by_area_name(core, kIntent, *name, *area, target_resolve::TargetKind::Light);
    if (!one) return tl::unexpected(std::move(one.error()));
    return std::vector<std::string>{std::move(*one)};
  }
  return tl::unexpected(invalid("provide dids (comma-separated), or both name and area"));
}

// `"<did>" <what> (<reason>)`
std::string failure_text(const std::string& did, std::string_view what, qarno::core::state::WriteError error) {
  return fmt::format("{} {} ({})", qarno::common::utils::debug_quoted(did), what, qarno::core::state::to_string(error));
}

boost::asio::awaitable<handler::IntentResult> run(qarno::core::context::CoreContext core, types::Intent intent) {
  // Targets are resolved before the values are read, so a bad target is reported even when
  // brightness is also missing.
  auto targets = resolve_targets(core, intent);
  if (!targets) co_return tl::unexpected(std::move(targets.error()));

  std::optional<std::int64_t> brightness;
  if (auto b = non_negative_integer(intent.slots, "brightness")) {
    // Values above 100 become 100, e.g. 250 gives 100; the cast back is lossless because the
    // result is at most 100.
    brightness = static_cast<std::int64_t>(std::min<std::uint64_t>(*b, kMaxBrightness));
  }
  std::optional<std::int64_t> kelvin;
  if (auto t = non_negative_integer(intent.slots, "temperature")) {
    // Clamped into 1000..10000: 500 gives 1000 and 20000 gives 10000. The upper clamp is taken on
    // the unsigned value before the cast, so huge inputs cannot overflow.
    kelvin = std::max(static_cast<std::int64_t>(std::min<std::uint64_t>(*t, kMaxKelvin)), kMinKelvin);
  }
  // With no usable value, a string `color` slot gets its own message, because colours are in the
  // schema but never written.
  if (!brightness && !kelvin) {
    if (intent.slot_str("color"))
      co_return tl::unexpected(invalid("color is not supported yet; provide brightness and/or temperature"));
    co_return tl::unexpected(invalid("at least one of brightness, color, or temperature is required (HassLightSet)"));
  }

  bool brightness_set = false;
  bool temperature_set = false;
  std::vector<std::string> failures;  // of the writes that did not succeed
  // Devices are handled in order. An unknown id ends the call with an error, and writes already
  // made to earlier devices are not undone.
  for (const auto& did : *targets) {
    auto device = core.device_manager().get_dev(did);
    if (!device) co_return tl::unexpected(IntentError::other("device not found: " + did));
    if (brightness) {
      // A device without a writable brightness attribute is passed over silently: it sets no flag
      // and adds no failure.
      if (auto attr = target_resolve::first_writable(*device, AttributeType::Brightness)) {
        auto outcome =
            co_await core.state_machine().write_attribute_sync(attr->iid(), nlohmann::json(*brightness), "intent");
        if (outcome) {
          brightness_set = true;
        } else {
          failures.push_back(failure_text(did, "brightness", outcome.error()));
        }
      }
    }
    if (kelvin) {
      if (auto attr = target_resolve::first_writable(*device, AttributeType::ColorTemperature)) {
        auto outcome = co_await core.state_machine().write_attribute_sync(
            attr->iid(), nlohmann::json(kelvin_to_mired(*kelvin)), "intent");
        if (outcome) {
          temperature_set = true;
        } else {
          failures.push_back(failure_text(did, "temperature", outcome.error()));
        }
      }
    }
  }

  QLOG_INFO(kLogTarget, "intent {}: dids={} brightness_set={} temperature_set={}", kIntent,
            target_resolve::debug_list(*targets), brightness_set, temperature_set);
  // Failure only when no write of either kind succeeded and at least one failed. Targets with no
  // writable attributes and no failures still succeed, with both flags false.
  if (!brightness_set && !temperature_set && !failures.empty()) {
    co_return tl::unexpected(
        IntentError::other(fmt::format("light write failed on target devices: {}", fmt::join(failures, ", "))));
  }
  // `dids` lists every target, including ones passed over or whose writes failed.
  co_return nlohmann::json{
      {"brightness_set", brightness_set}, {"dids", std::move(*targets)}, {"temperature_set", temperature_set}};
}

}  // namespace

// Rounds to nearest by adding half the divisor before the integer division, e.g. 2700 K gives
// 1,001,350 / 2700 = 370. A zero kelvin would divide by zero; `run` clamps to at least 1000 first.
std::int64_t kelvin_to_mired(std::int64_t kelvin) { return (1'000'000 + kelvin / 2) / kelvin; }

std::string_view LightControlHandler::intent_type() const { return kIntent; }

std::string_view LightControlHandler::description() const {
  return "Sets brightness or color temperature of lights (HassLightSet-style). Target: Qarno `dids` (comma-separated "
         "device ids), **or** both `name` + `area` (single device; matches registry area + device display name). "
         "`brightness` 0–100; `temperature` Kelvin 1000–10000; `color` not supported yet. No `floor`. At least one of "
         "`brightness`, `color`, or `temperature` required.";
}

nlohmann::json LightControlHandler::slot_properties_schema() const {
  // These type arrays let every slot be sent as an explicit null.
  const nlohmann::json nullable_string = nlohmann::json::array({"string", "null"});
  const nlohmann::json nullable_integer = nlohmann::json::array({"integer", "null"});
  return nlohmann::json{
      {"dids",
       {{"type", nullable_string},
        {"description", "Comma-separated Qarno device ids (lights). Optional if `name` + `area` are set."}}},
      {"name",
       {{"type", nullable_string},
        {"description", "Device name (HassLightSet); use with `area` when `did` is omitted"}}},
      {"area",
       {{"type", nullable_string},
        {"description", "Area name or alias (HassLightSet); use with `name` when `did` is omitted"}}},
      {"brightness",
       {{"type", nullable_integer},
        {"minimum", 0},
        {"maximum", kMaxBrightness},
        {"description", "Brightness percentage 0–100 (HA HassLightSet)"}}},
      {"color",
       {{"type", nullable_string},
        {"description", "Color name (HA HassLightSet); not implemented — prefer `temperature` or `brightness`"}}},
      {"temperature",
       {{"type", nullable_integer},
        {"minimum", kMinKelvin},
        {"maximum", kMaxKelvin},
        {"description", "Color temperature in Kelvin (HA HassLightSet)"}}},
  };
}

std::optional<nlohmann::json> LightControlHandler::input_schema_extra() const {
  // Each listed slot becomes an alternative that requires just that slot, so the anyOf holds when
  // at least one is present.
  auto any_of = [](std::initializer_list<const char*> slots) {
    nlohmann::json list = nlohmann::json::array();
    for (const char* s : slots) list.push_back({{"required", nlohmann::json::array({s})}});
    return nlohmann::json{{"anyOf", std::move(list)}};
  };
  // Both groups must hold: some target slot and some value slot. The schema accepts `name` or
  // `area` alone, which resolve_targets still refuses.
  return nlohmann::json{{"allOf", nlohmann::json::array({any_of({"dids", "name", "area"}),
                                                         any_of({"brightness", "color", "temperature"})})}};
}

boost::asio::awaitable<handler::IntentResult> LightControlHandler::handle(types::Intent intent) const {
  // `run` receives a copy of `core_` and the moved intent, so its coroutine frame holds nothing of
  // this handler.
  return run(core_, std::move(intent));
}

}  // namespace qarno::ai::intent::handlers::light_control
