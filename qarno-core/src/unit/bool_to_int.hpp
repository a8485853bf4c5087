#pragma once
// A device's boolean against the model's 0/1.

#include "qarno-core/src/unit/unit_converter.hpp"

namespace qarno::core::unit {

// `to`: true -> 1, false -> 0 (unsigned integers); anything else is refused.
// `from`: any number -> a boolean, false exactly for the integer 0 (so 0.0
// gives true); anything that is not a number, booleans included, is refused.
// Refusals carry the text "BoolToIntConvertor".
class BoolToIntConvertor final : public UnitConverter {
 public:
  tl::expected<nlohmann::json, CoreError> to(nlohmann::json value) const override;
  tl::expected<nlohmann::json, CoreError> from(nlohmann::json value) const override;
};

}  // namespace qarno::core::unit
