/*
 * Implements the Mi Home value converters and their shared instances. `to` maps device values to
 * core values and `from` maps them back. Every refusal goes through `refuse` as a unit-conversion
 * `CoreError`. Integers are emitted as unsigned JSON numbers.
 */
#include "integration/qarno-mijia/src/mapper/convert.hpp"

#include "qarno-common/src/json.hpp"

#include "qarno-core/src/unit/bool_to_int.hpp"
#include "qarno-core/src/unit/kelvin_to_mired.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace qarno::mijia::mapper::convert {
namespace {

// Wraps the text in `CoreError::unit_conversion`; the text names the converter and the direction.
tl::unexpected<CoreError> refuse(const char* text) { return tl::unexpected(CoreError::unit_conversion(text)); }

// An integer JSON number within the signed 64-bit range; floating-point
// numbers (also whole ones) and everything else give none.
std::optional<std::int64_t> as_integer(const Json& v) { return qarno::common::json_i64(v); }

// Every caller passes a value that is not negative (0..2, 25..100 or 1..4), so the cast keeps the
// value.
Json unsigned_json(std::int64_t v) { return Json(static_cast<std::uint64_t>(v)); }

tl::expected<Json, CoreError> curtain_swap(const Json& value, const char* error) {
  const auto x = as_integer(value);
  // Maps 0 to 2, 1 to 1 and 2 to 0; applied twice, it gives back the original value.
  if (!x || *x < 0 || *x > 2) return refuse(error);
  return unsigned_json(2 - *x);
}

}  // namespace

tl::expected<Json, CoreError> FanLevelRotationSpeedConvert::to(Json value) const {
  if (!value.is_number()) return refuse("FanLevelRotationSpeed:to");
  // Traced: 1.9 truncates to 1 and gives 25; 4.5 gives 100. 60 is outside 1..4, so it passes
  // through as 60.0; 0 and 5 pass through as 0.0 and 5.0.
  const double x = value.get<double>();
  const double n = std::trunc(x);
  if (n >= 1 && n <= 4) return unsigned_json(static_cast<std::int64_t>(n) * 25);
  if (x >= 0 && x <= 100) return Json(x);
  return refuse("FanLevelRotationSpeed:to");
}

tl::expected<Json, CoreError> FanLevelRotationSpeedConvert::from(Json value) const {
  if (!value.is_number()) return refuse("FanLevelRotationSpeed:from");
  const double x = value.get<double>();
  // Written as a negation, so a NaN is refused as well.
  if (!(x >= 0 && x <= 100)) return refuse("FanLevelRotationSpeed:from");
  const auto p = static_cast<std::int64_t>(std::round(x));  // halves away from zero
  if (p < 1) return unsigned_json(1);
  // Worked: 37 gives 49 / 25 = 1, 38 gives 50 / 25 = 2, 50 gives 62 / 25 = 2, 100 gives 112 / 25 =
  // 4.
  return unsigned_json(std::clamp<std::int64_t>((p + 12) / 25, 1, 4));
}

tl::expected<Json, CoreError> HeaterCoolerStateConvert::to(Json value) const {
  // `value_or(-1)` sends floating-point numbers and non-numbers to the default refusal. The two
  // directions are not inverses: device 2 reports core 2, but core 2 commands device 3.
  switch (as_integer(value).value_or(-1)) {
    case 2: return unsigned_json(2);
    case 3: return unsigned_json(2);
    case 4: return unsigned_json(0);
    case 5: return unsigned_json(1);
    default: return refuse("HeaterCoolerStateConvert");
  }
}

tl::expected<Json, CoreError> HeaterCoolerStateConvert::from(Json value) const {
  switch (as_integer(value).value_or(-1)) {
    case 0: return unsigned_json(4);
    case 1: return unsigned_json(5);
    case 2: return unsigned_json(3);
    default: return refuse("HeaterCoolerStateConvert");
  }
}

tl::expected<Json, CoreError> CurtainPositionStateConvert::to(Json value) const {
  return curtain_swap(value, "CurtainPositionStateConvert:to");
}

tl::expected<Json, CoreError> CurtainPositionStateConvert::from(Json value) const {
  return curtain_swap(value, "CurtainPositionStateConvert:from");
}

std::shared_ptr<const UnitConverter> fan_level_rotation_speed() {
  // A function-local static is built on the first call, with thread-safe initialisation, and every
  // later call returns that same instance.
  static const auto c = std::make_shared<const FanLevelRotationSpeedConvert>();
  return c;
}
std::shared_ptr<const UnitConverter> heater_cooler_state() {
  static const auto c = std::make_shared<const HeaterCoolerStateConvert>();
  return c;
}
std::shared_ptr<const UnitConverter> curtain_position_state() {
  static const auto c = std::make_shared<const CurtainPositionStateConvert>();
  return c;
}
std::shared_ptr<const UnitConverter> kelvin_to_mired() {
  static const auto c = std::make_shared<const qarno::core::unit::KelvinToMiredConvertor>();
  return c;
}
std::shared_ptr<const UnitConverter> bool_to_int() {
  static const auto c = std::make_shared<const qarno::core::unit::BoolToIntConvertor>();
  return c;
}

}  // namespace qarno::mijia::mapper::convert
