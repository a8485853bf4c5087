#pragma once
// QarnoLightControl: brightness and colour temperature of lights named by a
// comma-separated list of ids, or by display name within an area.

#include "qarno-ai/src/intent/handler.hpp"
#include "qarno-core/src/context.hpp"

#include <cstdint>
#include <optional>

namespace qarno::ai::intent::handlers::light_control {

// The colour temperature the core stores (mired) for a request in kelvin,
// already clamped to 1000..10000: round(1,000,000 / kelvin).
std::int64_t kelvin_to_mired(std::int64_t kelvin);

// Brightness (percent, 0..100) and colour temperature (kelvin, 1000..10000)
// of the targets; colour names are accepted by the schema and refused.
// Writes go one after the other (brightness, then temperature, per device):
// brightness as the percentage, temperature in mired. Succeeds with
// {"brightness_set", "dids": every target, "temperature_set"}, where a flag
// is true when a write of that kind succeeded on some device; fails when
// writes were issued and none succeeded, or on a target id that is not
// registered (writes made before stay).
class LightControlHandler final : public handler::IntentHandler {
 public:
  explicit LightControlHandler(qarno::core::context::CoreContext core) : core_(std::move(core)) {}

  std::string_view intent_type() const override;
  std::string_view description() const override;
  nlohmann::json slot_properties_schema() const override;
  std::optional<nlohmann::json> input_schema_extra() const override;
  boost::asio::awaitable<handler::IntentResult> handle(types::Intent intent) const override;

 private:
  qarno::core::context::CoreContext core_;
};

}  // namespace qarno::ai::intent::handlers::light_control
