#pragma once
// Colour temperature between kelvin and mired (micro reciprocal degrees).

#include "qarno-core/src/unit/unit_converter.hpp"

namespace qarno::core::unit {

// mired = 1,000,000 / kelvin and kelvin = 1,000,000 / mired, so both
// directions are the same computation: signed 64-bit division truncating
// toward zero. Only integers that fit a signed 64-bit integer are accepted
// (floating-point numbers, larger unsigned integers and non-numbers answer
// "Invalid value"); 0 is refused the same way rather than divided by.
class KelvinToMiredConvertor final : public UnitConverter {
 public:
  tl::expected<nlohmann::json, CoreError> to(nlohmann::json value) const override;
  tl::expected<nlohmann::json, CoreError> from(nlohmann::json value) const override;
};

}  // namespace qarno::core::unit
