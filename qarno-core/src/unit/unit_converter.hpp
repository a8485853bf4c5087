#pragma once
// Converts an attribute value between the form a device speaks and the form
// of the core model. The integration that owns an attribute applies its
// converter: `to` on every value the device reports, `from` on every value
// the core sends to the device.

#include "qarno-core/src/error.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace qarno::core::unit {

// Converters are stateless and shared by reference; both operations answer at
// once and refuse a value with `CoreError` `UnitConversionError`.
class UnitConverter {
 public:
  virtual ~UnitConverter() = default;

  // Device form -> core form.
  virtual tl::expected<nlohmann::json, CoreError> to(nlohmann::json value) const = 0;
  // Core form -> device form.
  virtual tl::expected<nlohmann::json, CoreError> from(nlohmann::json value) const = 0;
};

}  // namespace qarno::core::unit
