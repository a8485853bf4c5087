#pragma once
// Reading records from TOML documents: the accessory model files, the
// service templates and the mapping file share these rules.
//
// A record is a table whose keys name its fields (unknown keys are skipped)
// or an array of its field values in declared order. A missing required
// field, a value of the wrong type or an unknown enumeration text makes the
// whole read fail with one message naming the place (" at `services[0].iid`").
// Enumerations are read from their text, or from a table with that text as
// its only key and an empty table or array as its value.

#include "integration/qarno-hap/src/types/characteristic.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
#include <toml++/toml.h>

#include <cstdint>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::mapper::parser {

template <class T>
using Read = tl::expected<T, std::string>;

// " at `<path>`", or nothing for the document itself.
std::string at(const std::string& path);
std::string_view kind_of(const toml::node& node);
tl::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected, const std::string& path);

// Parses one document; the error names the line and column.
Read<toml::table> parse_document(std::string_view text);

Read<std::int64_t> read_i64(const toml::node& node, const std::string& path);
Read<bool> read_bool(const toml::node& node, const std::string& path);
Read<std::string> read_string(const toml::node& node, const std::string& path);
// Any value as JSON: integers as JSON integers, floats as JSON floats,
// tables as objects, dates and times as their TOML text.
Read<nlohmann::json> read_any(const toml::node& node, const std::string& path, int depth = 0);

template <class U>
Read<U> read_unsigned(const toml::node& node, std::string_view name, const std::string& path) {
  const auto* v = node.as_integer();
  if (!v) return invalid_type(node, name, path);
  const std::int64_t n = v->get();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max())
    return tl::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name) +
                          at(path));
  return static_cast<U>(n);
}

template <class E>
Read<E> read_enum(const toml::node& node, tl::expected<E, types::UnknownVariant> (*parse)(std::string_view),
                  std::string_view enum_name, const std::string& path) {
  std::string_view text;
  if (const auto* s = node.as_string()) {
    text = s->get();
  } else if (const auto* t = node.as_table()) {
    if (t->size() != 1) return tl::unexpected("invalid value: map, expected map with a single key" + at(path));
    auto entry = t->begin();
    const toml::node& content = entry->second;
    const auto* inner_table = content.as_table();
    const auto* inner_array = content.as_array();
    if (!(inner_table && inner_table->empty()) && !(inner_array && inner_array->empty()))
      return tl::unexpected("invalid type: " + std::string(kind_of(content)) + ", expected unit variant" + at(path));
    text = entry->first.str();
  } else {
    return invalid_type(node, "enum " + std::string(enum_name), path);
  }
  auto value = parse(text);
  if (!value) return tl::unexpected(value.error().to_string() + at(path));
  return *value;
}

template <class T, class F>
Read<std::vector<T>> read_array(const toml::node& node, const std::string& path, F read_element) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence", path);
  std::vector<T> out;
  out.reserve(array->size());
  std::size_t i = 0;
  for (const auto& element : *array) {
    auto v = read_element(element, path + "[" + std::to_string(i++) + "]");
    if (!v) return tl::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

Read<types::Format> read_format(const toml::node& node, const std::string& path);
Read<types::Perm> read_perm(const toml::node& node, const std::string& path);
Read<types::Unit> read_unit(const toml::node& node, const std::string& path);
Read<std::vector<types::Perm>> read_perms(const toml::node& node, const std::string& path);
// An array of exactly two values.
Read<std::array<nlohmann::json, 2>> read_pair(const toml::node& node, const std::string& path);

// The fields of a record written as a table (by name) or as an array (by
// position, declared order).
class Fields {
 public:
  // `all` fields are declared; the array form must give at least `required`.
  static Read<Fields> of(const toml::node& node, std::string_view record, std::size_t all, std::size_t required,
                         const std::string& path);

  const toml::node* get(std::size_t index, std::string_view name) const;
  std::string path_of(std::string_view name) const;
  tl::unexpected<std::string> missing(std::string_view name) const;

  // Reads a required field with `read(node, path)`.
  template <class T, class F>
  Read<T> required(std::size_t index, std::string_view name, F read) const {
    const toml::node* node = get(index, name);
    if (!node) return missing(name);
    return read(*node, path_of(name));
  }

  // Reads an optional field; absent gives none.
  template <class T, class F>
  Read<std::optional<T>> optional(std::size_t index, std::string_view name, F read) const {
    const toml::node* node = get(index, name);
    if (!node) return std::optional<T>{};
    auto v = read(*node, path_of(name));
    if (!v) return tl::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

 private:
  Fields(const toml::table* table, const toml::array* array, std::string path)
      : table_(table), array_(array), path_(std::move(path)) {}
  const toml::table* table_;
  const toml::array* array_;
  std::string path_;
};

// Moves a successful read into `target`; the error text otherwise.
template <class T, class U>
std::optional<std::string> assign(T& target, Read<U> read) {
  if (!read) return std::move(read.error());
  target = std::move(*read);
  return std::nullopt;
}

// The fifteen fields that a characteristic of an accessory model and one of
// a service template share, in their declared order from `first`: hap_type,
// format, perms (required in `M` when `perms_required`), default_value,
// max_len, attr_id, max_value, min_value, step_value, unit, valid_values,
// valid_values_range, max_data_len, ttl, pid. The error text on failure.
template <class M>
std::optional<std::string> read_characteristic_fields(const Fields& f, std::size_t first, bool perms_required, M& m) {
  const auto any = [](const toml::node& n, const std::string& p) { return read_any(n, p); };
  const auto u16 = [](const toml::node& n, const std::string& p) { return read_unsigned<std::uint16_t>(n, "u16", p); };
  const auto u32 = [](const toml::node& n, const std::string& p) { return read_unsigned<std::uint32_t>(n, "u32", p); };
  const auto u64 = [](const toml::node& n, const std::string& p) { return read_unsigned<std::uint64_t>(n, "u64", p); };
  const auto values = [&](const toml::node& n, const std::string& p) { return read_array<nlohmann::json>(n, p, any); };
  std::size_t i = first;
  if (auto e = assign(m.hap_type, f.required<std::string>(i++, "hap_type", read_string))) return e;
  if (auto e = assign(m.format, f.required<types::Format>(i++, "format", read_format))) return e;
  if (perms_required) {
    if (auto e = assign(m.perms, f.required<std::vector<types::Perm>>(i++, "perms", read_perms))) return e;
  } else {
    std::optional<std::vector<types::Perm>> perms;
    if (auto e = assign(perms, f.optional<std::vector<types::Perm>>(i++, "perms", read_perms))) return e;
    m.perms = perms.value_or(std::vector<types::Perm>{});
  }
  std::optional<nlohmann::json> default_value;
  if (auto e = assign(default_value, f.optional<nlohmann::json>(i++, "default_value", any))) return e;
  m.default_value = default_value ? std::move(*default_value) : nlohmann::json();
  if (auto e = assign(m.max_len, f.optional<std::uint16_t>(i++, "max_len", u16))) return e;
  if (auto e = assign(m.attr_id, f.optional<std::string>(i++, "attr_id", read_string))) return e;
  if (auto e = assign(m.max_value, f.optional<nlohmann::json>(i++, "max_value", any))) return e;
  if (auto e = assign(m.min_value, f.optional<nlohmann::json>(i++, "min_value", any))) return e;
  if (auto e = assign(m.step_value, f.optional<nlohmann::json>(i++, "step_value", any))) return e;
  if (auto e = assign(m.unit, f.optional<types::Unit>(i++, "unit", read_unit))) return e;
  if (auto e = assign(m.valid_values, f.optional<std::vector<nlohmann::json>>(i++, "valid_values", values))) return e;
  if (auto e = assign(m.valid_values_range,
                      f.optional<std::array<nlohmann::json, 2>>(i++, "valid_values_range", read_pair)))
    return e;
  if (auto e = assign(m.max_data_len, f.optional<std::uint32_t>(i++, "max_data_len", u32))) return e;
  if (auto e = assign(m.ttl, f.optional<std::uint64_t>(i++, "ttl", u64))) return e;
  if (auto e = assign(m.pid, f.optional<std::uint64_t>(i++, "pid", u64))) return e;
  return std::nullopt;
}

}  // namespace qarno::hap::mapper::parser
