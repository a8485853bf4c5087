#include "integration/qarno-hap/src/mapper/parser/toml_record.hpp"

#include <fmt/format.h>

#include <sstream>

namespace qarno::hap::mapper::parser {
namespace {

std::string_view kind_of(const toml::node& node) {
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
    case toml::node_type::none: break;
  }
  return "nothing";
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  return error_at(node, fmt::format("invalid type: {}, expected {}", kind_of(node), expected));
}

template <class T>
Read<T> read_enum(const toml::node& node, tl::expected<T, types::UnknownVariant> (*parse)(std::string_view),
                  std::string_view expected) {
  const auto* s = node.as_string();
  if (!s) return tl::unexpected(invalid_type(node, expected));
  auto v = parse(s->get());
  if (!v) return tl::unexpected(error_at(node, v.error().to_string()));
  return *v;
}

std::string node_text(const toml::node& node) {
  std::ostringstream out;
  node.visit([&](const auto& v) { out << v; });
  return out.str();
}

}  // namespace

std::string error_at(const toml::node& node, std::string_view message) {
  const auto& begin = node.source().begin;
  if (!begin) return std::string(message);
  return fmt::format("TOML parse error at line {}, column {}: {}", begin.line, begin.column, message);
}

Read<toml::table> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return tl::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                      e.source().begin.column, e.description()));
  }
}

Read<Record> Record::open(const toml::node& node, std::string_view name, std::initializer_list<std::string_view> fields,
                          std::size_t min_values) {
  Record r;
  r.node_ = &node;
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(fields.size(), nullptr);
  if (const auto* table = node.as_table()) {
    for (std::size_t i = 0; i < r.fields_.size(); ++i) r.values_[i] = table->get(r.fields_[i]);
    return r;
  }
  if (const auto* arr = node.as_array()) {
    if (arr->size() < min_values)
      return tl::unexpected(error_at(node, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                       arr->size(), name, fields.size())));
    if (arr->size() > fields.size())
      return tl::unexpected(error_at(node, fmt::format("invalid length {}, expected fewer elements in array",
                                                       arr->size())));
    for (std::size_t i = 0; i < arr->size(); ++i) r.values_[i] = arr->get(i);
    return r;
  }
  return tl::unexpected(invalid_type(node, fmt::format("struct {}", name)));
}

const toml::node* Record::get(std::size_t index) const { return values_.at(index); }

Read<const toml::node*> Record::require(std::size_t index) const {
  if (const toml::node* n = values_.at(index)) return n;
  return tl::unexpected(error_at(*node_, fmt::format("missing field `{}`", fields_.at(index))));
}

Read<bool> read_bool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return tl::unexpected(invalid_type(node, "a boolean"));
}

Read<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return tl::unexpected(invalid_type(node, "a string"));
}

Read<std::int64_t> read_i64(const toml::node& node) {
  if (const auto* i = node.as_integer()) return i->get();
  return tl::unexpected(invalid_type(node, "i64"));
}

Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max, std::string_view type_name) {
  const auto* i = node.as_integer();
  if (!i) return tl::unexpected(invalid_type(node, type_name));
  std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > max)
    return tl::unexpected(error_at(node, fmt::format("invalid value: integer `{}`, expected {}", v, type_name)));
  return static_cast<std::uint64_t>(v);
}

Read<types::Format> read_format(const toml::node& node) {
  return read_enum<types::Format>(node, &types::parse_format, "enum Format");
}
Read<types::Perm> read_perm(const toml::node& node) {
  return read_enum<types::Perm>(node, &types::parse_perm, "enum Perm");
}
Read<types::Unit> read_unit(const toml::node& node) {
  return read_enum<types::Unit>(node, &types::parse_unit, "enum Unit");
}

nlohmann::json to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: return node.as_floating_point()->get();
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const toml::node& item : *node.as_array()) out.push_back(to_json(item));
      return out;
    }
    case toml::node_type::table: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = to_json(value);
      return out;
    }
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return node_text(node);
    case toml::node_type::none: break;
  }
  return nullptr;
}

Read<const toml::array*> read_array(const toml::node& node) {
  if (const auto* a = node.as_array()) return a;
  return tl::unexpected(invalid_type(node, "a sequence"));
}

}  // namespace qarno::hap::mapper::parser
