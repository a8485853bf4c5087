#pragma once
// Reading records from TOML documents: the service templates, the mapping
// file and the accessory model files share these rules.
//
// A record is a table whose keys name its fields (unknown keys are skipped)
// or an array of its field values in declared order. A missing required
// field, a value of the wrong type or an unknown enumeration text makes the
// whole read fail with one message; messages carry the position in the
// document ("TOML parse error at line 3, column 1: missing field `format`").

#include "integration/qarno-hap/src/types/characteristic.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>
#include <toml++/toml.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::mapper::parser {

template <class T>
using Read = tl::expected<T, std::string>;

// The error text for `message` at the position of `node`.
std::string error_at(const toml::node& node, std::string_view message);

// Parses a whole document; the text must be UTF-8.
Read<toml::table> parse_document(std::string_view text);

// One record of a document with its declared fields.
class Record {
 public:
  // `name` is the record's type name for messages; `min_values` the number
  // of leading fields that the array form must give.
  static Read<Record> open(const toml::node& node, std::string_view name, std::initializer_list<std::string_view> fields,
                           std::size_t min_values);

  // The value of the field at `index` of the declared list, or null.
  const toml::node* get(std::size_t index) const;
  // The same, or the "missing field" error.
  Read<const toml::node*> require(std::size_t index) const;

  const toml::node& node() const { return *node_; }

 private:
  const toml::node* node_ = nullptr;
  std::vector<std::string_view> fields_;
  std::vector<const toml::node*> values_;
};

Read<bool> read_bool(const toml::node& node);
Read<std::string> read_string(const toml::node& node);
Read<std::int64_t> read_i64(const toml::node& node);
// An integer in [0, max]; `type_name` names the type in messages ("u16").
Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max, std::string_view type_name);
Read<types::Format> read_format(const toml::node& node);
Read<types::Perm> read_perm(const toml::node& node);
Read<types::Unit> read_unit(const toml::node& node);
// Any value as JSON: integers as signed JSON integers, floats as JSON
// numbers with a fraction, arrays and tables as arrays and objects, dates and
// times as their TOML text.
nlohmann::json to_json(const toml::node& node);
// An array node, or the type error.
Read<const toml::array*> read_array(const toml::node& node);

// Reads every element of an array field with `read_one`.
template <class T, class F>
Read<std::vector<T>> read_list(const toml::node& node, F&& read_one) {
  auto arr = read_array(node);
  if (!arr) return tl::unexpected(arr.error());
  std::vector<T> out;
  out.reserve((*arr)->size());
  for (const toml::node& item : **arr) {
    auto v = read_one(item);
    if (!v) return tl::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace qarno::hap::mapper::parser
