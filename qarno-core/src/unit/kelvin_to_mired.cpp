/*
 * Both directions of the kelvin-mired conversion go through one reciprocal helper that accepts
 * integers only.
 */
#include "qarno-core/src/unit/kelvin_to_mired.hpp"

#include <cstdint>
#include <limits>

namespace qarno::core::unit {
namespace {

tl::expected<nlohmann::json, CoreError> reciprocal(const nlohmann::json& value) {
  std::int64_t n = 0;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Checked before the cast: a larger unsigned value would otherwise wrap to a negative divisor.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return tl::unexpected(CoreError::unit_conversion("Invalid value"));
    n = static_cast<std::int64_t>(u);
  } else if (value.is_number_integer()) {
    n = value.get<std::int64_t>();
  } else {
    return tl::unexpected(CoreError::unit_conversion("Invalid value"));
  }
  if (n == 0) return tl::unexpected(CoreError::unit_conversion("Invalid value"));
  // Integer division truncates: 2700 K gives 370 mired, and 370 mired gives 2702 K back.
  return nlohmann::json(std::int64_t{1'000'000} / n);
}

}  // namespace

tl::expected<nlohmann::json, CoreError> KelvinToMiredConvertor::to(nlohmann::json value) const {
  return reciprocal(value);
}

tl::expected<nlohmann::json, CoreError> KelvinToMiredConvertor::from(nlohmann::json value) const {
  return reciprocal(value);
}

}  // namespace qarno::core::unit
