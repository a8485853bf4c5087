/*
 * Converts between a boolean and an unsigned 0 or 1, checking the JSON type first in both
 * directions.
 */
#include "qarno-core/src/unit/bool_to_int.hpp"

#include <cstdint>

namespace qarno::core::unit {

tl::expected<nlohmann::json, CoreError> BoolToIntConvertor::to(nlohmann::json value) const {
  if (!value.is_boolean()) return tl::unexpected(CoreError::unit_conversion("BoolToIntConvertor"));
  return nlohmann::json(std::uint64_t{value.get<bool>() ? 1u : 0u});
}

tl::expected<nlohmann::json, CoreError> BoolToIntConvertor::from(nlohmann::json value) const {
  // Signed and unsigned integers are each read as their own type, so an unsigned value above the
  // signed range is read without conversion.
  if (value.is_number_integer()) {
    // Signed and unsigned zero are both the integer 0.
    bool zero = value.is_number_unsigned() ? value.get<std::uint64_t>() == 0 : value.get<std::int64_t>() == 0;
    return nlohmann::json(!zero);
  }
  if (value.is_number_float()) return nlohmann::json(true);
  return tl::unexpected(CoreError::unit_conversion("BoolToIntConvertor"));
}

}  // namespace qarno::core::unit
