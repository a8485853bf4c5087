#pragma once
// The value converters of the Mi Home side, for MIoT properties whose value
// is in another unit or code than the core attribute they are mapped to.
// `to` turns a device value into the core value (every report), `from` a
// core value into the device value (every change command). None clamps: a
// value out of its domain is refused with `UnitConversionError`. Stateless;
// one shared instance per kind serves every attribute.

#include "qarno-core/src/unit/unit_converter.hpp"

#include <memory>

namespace qarno::mijia::mapper::convert {

using qarno::core::CoreError;
using qarno::core::unit::UnitConverter;
using Json = nlohmann::json;

// Fan level 1..4 <-> speed in percent.
// to:   whole part n of the number in 1..4 gives n * 25 (1.9 gives 25);
//       otherwise a number in [0, 100] passes through as floating point
//       (60 gives 60.0); anything else is refused.
// from: a number in [0, 100], rounded half away from zero to p; p < 1
//       gives 1, else (p + 12) / 25 kept within 1..4 (0-37 -> 1, 38-62 ->
//       2, 63-87 -> 3, 88-100 -> 4).
class FanLevelRotationSpeedConvert final : public UnitConverter {
 public:
  tl::expected<Json, CoreError> to(Json value) const override;
  tl::expected<Json, CoreError> from(Json value) const override;
};

// MIoT heater/cooler state <-> core current heater/cooler state; integers
// only. to: 2 -> 2, 3 -> 2, 4 -> 0, 5 -> 1. from: 0 -> 4, 1 -> 5, 2 -> 3.
class HeaterCoolerStateConvert final : public UnitConverter {
 public:
  tl::expected<Json, CoreError> to(Json value) const override;
  tl::expected<Json, CoreError> from(Json value) const override;
};

// Curtain motor state <-> core position state: x in {0, 1, 2} (an integer;
// 1.0 is refused) gives 2 - x in both directions.
class CurtainPositionStateConvert final : public UnitConverter {
 public:
  tl::expected<Json, CoreError> to(Json value) const override;
  tl::expected<Json, CoreError> from(Json value) const override;
};

// The shared instances, also of the core's two converters.
std::shared_ptr<const UnitConverter> fan_level_rotation_speed();
std::shared_ptr<const UnitConverter> heater_cooler_state();
std::shared_ptr<const UnitConverter> curtain_position_state();
std::shared_ptr<const UnitConverter> kelvin_to_mired();
std::shared_ptr<const UnitConverter> bool_to_int();

}  // namespace qarno::mijia::mapper::convert
