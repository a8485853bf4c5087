/*
 * Provides the building blocks the record readers share: readers for single TOML values that fail
 * with a typed message naming the value's path, a converter from any TOML value to JSON, and
 * Fields, which lets a record be read from a table by key or from an array by position. Each
 * reader returns a Read result whose error is one finished message, and the record readers stop at
 * the first failure.
 */
#include "integration/qarno-hap/src/mapper/parser/toml_record.hpp"

#include "qarno-common/src/toml_read.hpp"
#include "qarno-common/src/toml_writer.hpp"
#include "qarno-core/src/model/toml_read.hpp"

namespace qarno::hap::mapper::parser {
namespace {

// toml++ refuses deeper documents.
constexpr int kMaxDepth = 256;

}  // namespace

// Suffix for error messages: an empty path, the document root, adds nothing; otherwise path `a.b`
// gives " at `a.b`".
std::string at(const std::string& path) { return path.empty() ? std::string() : " at `" + path + "`"; }

std::string_view kind_of(const toml::node& node) { return qarno::core::model::toml_kind_name(node); }

tl::unexpected<std::string> invalid_type(const toml::node& node, std::string_view expected, const std::string& path) {
  // E.g. a string where a boolean belongs gives "invalid type: <kind>, expected a boolean at
  // `primary`", with the kind named by toml_kind_name.
  return tl::unexpected("invalid type: " + std::string(kind_of(node)) + ", expected " + std::string(expected) +
                        at(path));
}

Read<toml::table> parse_document(std::string_view text) { return qarno::common::toml_read::parse_document(text); }

Read<std::int64_t> read_i64(const toml::node& node, const std::string& path) {
  // Only a TOML integer is accepted; a float such as 1.0 is an invalid type.
  if (const auto* v = node.as_integer()) return v->get();
  return invalid_type(node, "i64", path);
}

Read<bool> read_bool(const toml::node& node, const std::string& path) {
  if (const auto* v = node.as_boolean()) return v->get();
  return invalid_type(node, "a boolean", path);
}

Read<std::string> read_string(const toml::node& node, const std::string& path) {
  if (const auto* v = node.as_string()) return v->get();
  return invalid_type(node, "a string", path);
}

Read<nlohmann::json> read_any(const toml::node& node, const std::string& path, int depth) {
  namespace toml_writer = qarno::common::toml_writer;
  using Json = nlohmann::json;
  // Arrays and tables recurse with depth + 1, so nesting past kMaxDepth fails with the path where
  // it happened.
  if (depth > kMaxDepth) return tl::unexpected("nesting too deep" + at(path));
  switch (node.type()) {
    case toml::node_type::string: return Json(node.as_string()->get());
    case toml::node_type::integer: return Json(node.as_integer()->get());
    case toml::node_type::floating_point: return Json(node.as_floating_point()->get());
    case toml::node_type::boolean: return Json(node.as_boolean()->get());
    // Dates and times have no JSON form and become their TOML text through toml_writer.
    case toml::node_type::date: return Json(toml_writer::format_date(node.as_date()->get()));
    case toml::node_type::time: return Json(toml_writer::format_time(node.as_time()->get()));
    case toml::node_type::date_time: return Json(toml_writer::format_date_time(node.as_date_time()->get()));
    case toml::node_type::array: {
      Json out = Json::array();
      std::size_t i = 0;
      for (const auto& element : *node.as_array()) {
        // Element paths get their index, e.g. `x` gives `x[0]`, `x[1]`.
        auto v = read_any(element, path + "[" + std::to_string(i++) + "]", depth + 1);
        // The first failing element's error is returned unchanged, with its own path.
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case toml::node_type::table: {
      Json out = Json::object();
      for (const auto& [key, value] : *node.as_table()) {
        auto v = read_any(value, path + "." + std::string(key.str()), depth + 1);
        if (!v) return v;
        out[std::string(key.str())] = std::move(*v);
      }
      return out;
    }
    case toml::node_type::none: break;
  }
  return invalid_type(node, "a value", path);
}

Read<types::Format> read_format(const toml::node& node, const std::string& path) {
  return read_enum<types::Format>(node, types::parse_format, "Format", path);
}

Read<types::Perm> read_perm(const toml::node& node, const std::string& path) {
  return read_enum<types::Perm>(node, types::parse_perm, "Perm", path);
}

Read<types::Unit> read_unit(const toml::node& node, const std::string& path) {
  return read_enum<types::Unit>(node, types::parse_unit, "Unit", path);
}

Read<std::vector<types::Perm>> read_perms(const toml::node& node, const std::string& path) {
  return read_array<types::Perm>(node, path, read_perm);
}

Read<std::array<nlohmann::json, 2>> read_pair(const toml::node& node, const std::string& path) {
  auto values = read_array<nlohmann::json>(node, path, [](const toml::node& n, const std::string& p) {
    return read_any(n, p);
  });
  if (!values) return tl::unexpected(std::move(values.error()));
  // Exactly two values are required: [0, 100] reads, [1] fails with "invalid length 1, expected a
  // tuple of size 2".
  if (values->size() != 2)
    return tl::unexpected("invalid length " + std::to_string(values->size()) + ", expected a tuple of size 2" +
                          at(path));
  return std::array<nlohmann::json, 2>{std::move((*values)[0]), std::move((*values)[1])};
}

Read<Fields> Fields::of(const toml::node& node, std::string_view record, std::size_t all, std::size_t required,
                        const std::string& path) {
  // A table is accepted without a size check; its fields are looked up by name later.
  if (const auto* t = node.as_table()) return Fields(t, nullptr, path);
  if (const auto* a = node.as_array()) {
    // For MapperServiceModel (4 fields, 2 required) arrays of 2 to 4 elements pass; a 1-element
    // array gives "invalid length 1, expected struct MapperServiceModel with 4 elements".
    if (a->size() < required || a->size() > all)
      return tl::unexpected("invalid length " + std::to_string(a->size()) + ", expected struct " +
                            std::string(record) + " with " + std::to_string(all) + " elements" + at(path));
    return Fields(nullptr, a, path);
  }
  return invalid_type(node, "struct " + std::string(record), path);
}

const toml::node* Fields::get(std::size_t index, std::string_view name) const {
  // The index is ignored for a table and the name for an array.
  if (table_) return table_->get(name);
  // Past the end of a short array the field is null, as for a table without the key.
  return index < array_->size() ? array_->get(index) : nullptr;
}

std::string Fields::path_of(std::string_view name) const {
  // At the root the path is the bare field name; otherwise path `a` and field `b` give `a.b`.
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

tl::unexpected<std::string> Fields::missing(std::string_view name) const {
  // The message names the field and the record's path, not the field's own path.
  return tl::unexpected("missing field `" + std::string(name) + "`" + at(path_));
}

}  // namespace qarno::hap::mapper::parser
