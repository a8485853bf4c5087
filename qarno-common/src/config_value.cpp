/*
 * Gives each kind its message name and merges configuration trees: merge walks the overlay's table
 * key by key, recursing where both sides hold tables and otherwise moving the overlay's value in.
 */
#include "qarno-common/src/config_value.hpp"

namespace qarno::common::config {

std::string_view kind_name(ConfigValue::Kind kind) {
  switch (kind) {
    case ConfigValue::Kind::Nil: return "null";
    case ConfigValue::Kind::Boolean: return "boolean";
    case ConfigValue::Kind::Integer: return "integer";
    case ConfigValue::Kind::Float: return "float";
    case ConfigValue::Kind::String: return "string";
    case ConfigValue::Kind::Datetime: return "datetime";
    case ConfigValue::Kind::Array: return "array";
    case ConfigValue::Kind::Table: return "table";
  }
  return "value";
}

void merge(ConfigValue& base, ConfigValue overlay) {
  // A non-table on either side, Nil included, replaces base whole. Merging {a:{x:1,y:2}} with
  // {a:{y:3},b:4} gives {a:{x:1,y:3},b:4}.
  if (!base.is_table() || !overlay.is_table()) {
    base = std::move(overlay);
    return;
  }
  auto& into = base.as_table();
  for (auto& [key, value] : overlay.as_table()) {
    auto it = into.find(key);
    if (it == into.end())
      into.emplace(key, std::move(value));
    else
      merge(it->second, std::move(value));
  }
}

}  // namespace qarno::common::config
