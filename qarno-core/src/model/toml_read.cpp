/*
 * Reads device, service and attribute types from TOML nodes, failing with text that says what was
 * found and what was expected. Service and attribute types share unit_enum_from_toml over their
 * name tables. Device types need their own reader, because Custom must come as a single-key table
 * carrying a name. toml_kind_name supplies the kind words used in these messages.
 */
#include "qarno-core/src/model/toml_read.hpp"

#include <array>
#include <span>
#include <string_view>

namespace qarno::core::model {
namespace {

using device::DeviceType;

// The order matches DeviceType::Kind, so the index of a matching name is cast straight to the
// kind.
constexpr std::array<std::string_view, 10> kDeviceTypeNames = {
    "Lightbulb", "Sensor",      "TemperatureHumiditySensor", "Outlet", "WindowCovering",
    "Fan",       "AirPurifier", "AirConditioner",            "Custom", "Unknown",
};

// Joins the names as backtick-quoted items separated by ", ". For example, Fan and Outlet give
// `Fan`, `Outlet`.
std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(name) + "`, expected one of " + expected_list(names);
}

template <class Enum, std::size_t N>
tl::expected<Enum, std::string> unit_enum_from_toml(const toml::node& node, const std::array<std::string_view, N>& names,
                                                    std::string_view enum_name) {
  // Only a string can name a data-less variant. An integer node, for example, gives "invalid type:
  // integer, expected enum ServiceType".
  const auto* s = node.as_string();
  if (!s) return tl::unexpected("invalid type: " + std::string(toml_kind_name(node)) + ", expected enum " + std::string(enum_name));
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == s->get()) return static_cast<Enum>(i);
  return tl::unexpected(unknown_variant(s->get(), names));
}

}  // namespace

std::string_view toml_kind_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // A node with no type falls through to "nothing".
    case toml::node_type::none: break;
  }
  return "nothing";
}

tl::expected<DeviceType, std::string> device_type_from_toml(const toml::node& node) {
  if (const auto* s = node.as_string()) {
    const std::string& name = s->get();
    // A bare "Custom" string is refused because a custom type needs a name, which only the table
    // form can give.
    if (name == "Custom") return tl::unexpected(std::string("invalid type: unit variant, expected newtype variant"));
    for (std::size_t i = 0; i < kDeviceTypeNames.size(); ++i)
      if (kDeviceTypeNames[i] == name) return DeviceType(static_cast<DeviceType::Kind>(i));
    return tl::unexpected(unknown_variant(name, kDeviceTypeNames));
  }
  if (const auto* t = node.as_table()) {
    // The table must have exactly one key, the variant name; tables with no keys or with several
    // keys fail.
    if (t->size() != 1) return tl::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = t->begin();
    std::string_view k = it->first.str();
    const toml::node& value = it->second;
    // A known data-less name used as a key, such as { Fan = "x" }, is a shape error. An
    // unrecognized key instead gets the unknown-variant message with the list of names.
    if (k != "Custom") {
      for (auto known : kDeviceTypeNames)
        if (known == k) return tl::unexpected(std::string("invalid type: newtype variant, expected unit variant"));
      return tl::unexpected(unknown_variant(k, kDeviceTypeNames));
    }
    const auto* name = value.as_string();
    if (!name) return tl::unexpected("invalid type: " + std::string(toml_kind_name(value)) + ", expected a string");
    // For example, { Custom = "Heater" } gives a custom type named Heater.
    return DeviceType::custom(name->get());
  }
  return tl::unexpected("invalid type: " + std::string(toml_kind_name(node)) + ", expected enum DeviceType");
}

tl::expected<service::ServiceType, std::string> service_type_from_toml(const toml::node& node) {
  return unit_enum_from_toml<service::ServiceType>(node, service::kServiceTypeNames, "ServiceType");
}

tl::expected<attribute::AttributeType, std::string> attribute_type_from_toml(const toml::node& node) {
  return unit_enum_from_toml<attribute::AttributeType>(node, attribute::kAttributeTypeNames, "AttributeType");
}

}  // namespace qarno::core::model
