#pragma once
// The value format, permissions and unit of a HomeKit characteristic.
//
// Each value has exactly one text form, HAP's own, used wherever it is read
// (TOML: service templates, accessory model files) or written (those files,
// the JSON of accessory models, the HAP JSON keys "format", "perms" and
// "unit"). Reading is exact: case-sensitive, no trimming, no numbers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace qarno::hap::types {

enum class Format : std::uint8_t { Bool, UInt8, UInt16, UInt32, UInt64, Int32, Float, String, Tlv8, Data };

// The underlying values are the permission codes that virtual accessories
// keep (pr 0, pw 1, ev 2).
enum class Perm : std::uint8_t {
  PairedRead,
  PairedWrite,
  Events,
  AdditionalAuthorization,
  TimedWrite,
  Hidden,
  WriteResponse,
};

enum class Unit : std::uint8_t {
  Celsius,
  Fahrenheit,
  Percentage,
  ArcDegrees,
  Lux,
  Seconds,
  PartsPerMillion,
  MicrogramsPerCubicMeter,
};

// Text forms, indexed by the enumeration's value.
inline constexpr std::array<std::string_view, 10> kFormatTexts = {
    "bool", "uint8", "uint16", "uint32", "uint64", "int", "float", "string", "tlv8", "data"};
// The names error texts use for a format ("UInt8" where the HAP JSON says
// "uint8").
inline constexpr std::array<std::string_view, 10> kFormatDebugNames = {
    "Bool", "UInt8", "UInt16", "UInt32", "UInt64", "Int32", "Float", "String", "Tlv8", "Data"};
inline constexpr std::array<std::string_view, 7> kPermTexts = {"pr", "pw", "ev", "aa", "tw", "hd", "wr"};
inline constexpr std::array<std::string_view, 8> kUnitTexts = {
    "celsius", "fahrenheit", "percentage", "arcdegrees", "lux", "seconds", "ppm", "micrograms/m^3"};

constexpr std::string_view as_str(Format f) noexcept { return kFormatTexts[static_cast<std::size_t>(f)]; }
constexpr std::string_view as_str(Perm p) noexcept { return kPermTexts[static_cast<std::size_t>(p)]; }
constexpr std::string_view as_str(Unit u) noexcept { return kUnitTexts[static_cast<std::size_t>(u)]; }
constexpr std::string_view debug_name(Format f) noexcept { return kFormatDebugNames[static_cast<std::size_t>(f)]; }

// A text that is none of an enumeration's texts. Readers of files report it
// as the reason the whole file was refused.
struct UnknownVariant {
  std::string found;
  // The accepted texts in declaration order; points at one of the k*Texts
  // arrays above (static storage).
  std::span<const std::string_view> expected;

  // "unknown variant `uint9`, expected one of `bool`, `uint8`, ..."
  std::string to_string() const;

  friend bool operator==(const UnknownVariant& a, const UnknownVariant& b) {
    return a.found == b.found && a.expected.data() == b.expected.data() && a.expected.size() == b.expected.size();
  }
};

tl::expected<Format, UnknownVariant> parse_format(std::string_view text);
tl::expected<Perm, UnknownVariant> parse_perm(std::string_view text);
tl::expected<Unit, UnknownVariant> parse_unit(std::string_view text);

// JSON form: a string holding the text.
void to_json(nlohmann::json& j, Format f);
void to_json(nlohmann::json& j, Perm p);
void to_json(nlohmann::json& j, Unit u);

}  // namespace qarno::hap::types
