#pragma once
// The tree every configuration source is read into before the sources are
// merged and the result is turned into `Configs`.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::common::config {

class ConfigValue {
 public:
  enum class Kind { Nil, Boolean, Integer, Float, String, Datetime, Array, Table };
  using Array = std::vector<ConfigValue>;
  using Table = std::map<std::string, ConfigValue, std::less<>>;

  ConfigValue() = default;  // Nil

  // Scalars keep the text they were written as where the source has it (an
  // environment variable, a YAML or JSON5 scalar, an INI value), else their
  // canonical form; a text key reads that text.
  static ConfigValue boolean(bool v, std::string text) { return scalar(Kind::Boolean, std::move(text), v, 0, 0); }
  static ConfigValue integer(std::int64_t v, std::string text) { return scalar(Kind::Integer, std::move(text), false, v, 0); }
  static ConfigValue floating(double v, std::string text) { return scalar(Kind::Float, std::move(text), false, 0, v); }
  static ConfigValue string(std::string v) { return scalar(Kind::String, std::move(v), false, 0, 0); }
  static ConfigValue datetime(std::string text) { return scalar(Kind::Datetime, std::move(text), false, 0, 0); }
  static ConfigValue array(Array items = {}) {
    ConfigValue v;
    v.kind_ = Kind::Array;
    v.array_ = std::move(items);
    return v;
  }
  static ConfigValue table(Table entries = {}) {
    ConfigValue v;
    v.kind_ = Kind::Table;
    v.table_ = std::move(entries);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::Nil; }
  bool is_table() const { return kind_ == Kind::Table; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_scalar() const { return !is_nil() && !is_table() && !is_array(); }

  // Text form of a scalar (empty for Nil, arrays and tables).
  const std::string& text() const { return text_; }
  bool as_bool() const { return bool_; }
  std::int64_t as_integer() const { return int_; }
  double as_float() const { return float_; }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Table& as_table() const { return table_; }
  Table& as_table() { return table_; }

  // The entry `key` of a table; nullptr when absent or when this is no table.
  const ConfigValue* find(std::string_view key) const {
    if (kind_ != Kind::Table) return nullptr;
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
  }

 private:
  static ConfigValue scalar(Kind kind, std::string text, bool b, std::int64_t i, double f) {
    ConfigValue v;
    v.kind_ = kind;
    v.text_ = std::move(text);
    v.bool_ = b;
    v.int_ = i;
    v.float_ = f;
    return v;
  }

  Kind kind_ = Kind::Nil;
  std::string text_;
  bool bool_ = false;
  std::int64_t int_ = 0;
  double float_ = 0;
  Array array_;
  Table table_;
};

// Lower-case name of a kind for messages ("table", "integer", ...).
std::string_view kind_name(ConfigValue::Kind kind);

// Lays `overlay` over `base` key by key: where both hold a table at the same
// key the tables are merged recursively; anywhere else the overlay's value
// replaces the base's. Recursion depth is that of the (depth-limited) inputs.
void merge(ConfigValue& base, ConfigValue overlay);

}  // namespace qarno::common::config
