/*
 * Turns TOML, JSON, YAML and INI text into ConfigValue trees and hands JSON5 to parse_json5, with
 * parse_config_text choosing the reader by FileFormat. TOML and YAML are first parsed by their
 * libraries and then walked recursively by converter classes whose depth argument and per-document
 * counter enforce kMaxConfigDepth and kMaxConfigValues. JSON is built from reader events by
 * JsonBuilder, which keeps a stack of the containers still open. INI is split line by line here
 * and yields only strings. JSON, YAML and JSON5 results pass through root_table, which turns a Nil
 * root into an empty table and refuses any other non-table root.
 */
#include "qarno-common/src/config_formats.hpp"

#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/toml_read.hpp"
#include "qarno-common/src/toml_writer.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace qarno::common::config {
namespace {

// ---- TOML --------------------------------------------------------------

class TomlConverter {
 public:
  // Depth is checked before the node is counted, and containers count as values too. count_ is
  // never reset, so each document needs a fresh converter, as parse_toml makes. TOML nodes carry
  // no source text, so integers take their text from std::to_string, floats from
  // toml_writer::format_float, and dates and times are kept only as formatted text.
  tl::expected<ConfigValue, std::string> convert(const toml::node& node, int depth) {
    if (depth > kMaxConfigDepth) return tl::unexpected(std::string("nesting too deep"));
    if (++count_ > kMaxConfigValues) return tl::unexpected(std::string("too many values"));
    switch (node.type()) {
      case toml::node_type::string: return ConfigValue::string(node.as_string()->get());
      case toml::node_type::integer: {
        const auto v = node.as_integer()->get();
        return ConfigValue::integer(v, std::to_string(v));
      }
      case toml::node_type::floating_point: {
        const auto v = node.as_floating_point()->get();
        return ConfigValue::floating(v, toml_writer::format_float(v));
      }
      case toml::node_type::boolean: {
        const bool v = node.as_boolean()->get();
        return ConfigValue::boolean(v, v ? "true" : "false");
      }
      case toml::node_type::date: return ConfigValue::datetime(toml_writer::format_date(node.as_date()->get()));
      case toml::node_type::time: return ConfigValue::datetime(toml_writer::format_time(node.as_time()->get()));
      case toml::node_type::date_time:
        return ConfigValue::datetime(toml_writer::format_date_time(node.as_date_time()->get()));
      case toml::node_type::array: {
        ConfigValue::Array items;
        for (const auto& item : *node.as_array()) {
          auto v = convert(item, depth + 1);
          // The first failing child's error is returned as is, so no partly built array or table
          // escapes.
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return ConfigValue::array(std::move(items));
      }
      case toml::node_type::table: {
        ConfigValue::Table entries;
        for (const auto& [key, item] : *node.as_table()) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          entries.emplace(std::string(key.str()), std::move(*v));
        }
        return ConfigValue::table(std::move(entries));
      }
      case toml::node_type::none: break;
    }
    // A node of type none, or any type not matched above, becomes Nil.
    return ConfigValue{};
  }

 private:
  std::size_t count_ = 0;
};

// ---- JSON --------------------------------------------------------------

// Builds the tree from the events of the shared JSON reader, which bounds
// depth and size: keeps the text of numbers as written. Of duplicate keys the
// last wins.
class JsonBuilder final : public json_read::Events {
 public:
  void null() override { put(ConfigValue{}); }
  void boolean(bool v) override { put(ConfigValue::boolean(v, v ? "true" : "false")); }
  void integer(std::int64_t v) override { put(ConfigValue::integer(v, std::to_string(v))); }
  // Values above INT64_MAX cannot be an Integer, so they become a Float that keeps the exact
  // decimal text: 18446744073709551615 becomes the double 1.8446744073709552e19 while text() still
  // holds all twenty digits.
  void unsigned_integer(std::uint64_t v) override {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      put(ConfigValue::integer(static_cast<std::int64_t>(v), std::to_string(v)));
    else
      put(ConfigValue::floating(static_cast<double>(v), std::to_string(v)));
  }
  void floating(double v, std::string_view text) override { put(ConfigValue::floating(v, std::string(text))); }
  void string(std::string& v) override { put(ConfigValue::string(std::move(v))); }
  // The new table is placed in its parent first and its address then pushed, so the following keys
  // and values land inside it until end_object pops it.
  void start_object() override { stack_.push_back(put(ConfigValue::table())); }
  // try_emplace leaves an existing entry in place, so for a repeated key slot_ points at the old
  // value, which the next put overwrites, and false reports the repeat.
  bool key(std::string& k) override {
    auto [it, inserted] = stack_.back()->as_table().try_emplace(std::move(k));
    slot_ = &it->second;
    return inserted;
  }
  void end_object() override { stack_.pop_back(); }
  void start_array() override { stack_.push_back(put(ConfigValue::array())); }
  void end_array() override { stack_.pop_back(); }

  ConfigValue root;

 private:
  // Routes each value by what is open. With nothing open it becomes the root, an open array
  // appends it, and an open table writes it into the entry the last key() made. It returns where
  // the value now lives, so containers can be pushed on stack_.
  ConfigValue* put(ConfigValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    ConfigValue* parent = stack_.back();
    if (parent->is_array()) {
      // The parent's vector grows only after this child is closed, so the
      // pointer pushed on the stack stays valid while it is filled.
      parent->as_array().push_back(std::move(v));
      return &parent->as_array().back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  // The containers still open, innermost last; every pointer points into root's tree.
  std::vector<ConfigValue*> stack_;
  ConfigValue* slot_ = nullptr;  // where the value of the last key goes
};

// ---- YAML --------------------------------------------------------------

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty text matches nothing, so after its sign is stripped a lone "+" or "-" is never read as a
  // number.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
using qarno::common::utils::is_ascii_digit;
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Resolves a plain scalar by the YAML 1.2 core schema; the text stays as
// written.
ConfigValue resolve_yaml_plain(const std::string& s) {
  // The empty plain scalar counts as null. Only these exact spellings are keywords, so "yes" or
  // "tRUE" stay strings.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ConfigValue{};
  if (s == "true" || s == "True" || s == "TRUE") return ConfigValue::boolean(true, s);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigValue::boolean(false, s);

  std::string_view body = s;
  const bool signed_ = body.front() == '+' || body.front() == '-';
  if (signed_) body.remove_prefix(1);
  // The sign is stripped from body only for the digit check. from_chars then gets the text minus
  // only a '+', because it accepts a leading '-' but not '+'. A decimal past the int64 range, such
  // as "9223372036854775808", fails as out of range and becomes a Float with the same text.
  if (all_of(body, is_ascii_digit)) {
    std::int64_t v = 0;
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec == std::errc{}) return ConfigValue::integer(v, s);
    return ConfigValue::floating(parse_float_text(s), s);
  }
  // "0o17" gives 15 and "0x1F" gives 31. No sign is allowed here, so "-0x1F" falls through and
  // ends as a string. Digits that overflow int64 keep the scalar a string, not a float.
  if (!signed_ && body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'x')) {
    const auto digits = body.substr(2);
    const bool hex = body[1] == 'x';
    if (all_of(digits, hex ? is_hex : is_octal)) {
      std::int64_t v = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 8);
      if (r.ec == std::errc{}) return ConfigValue::integer(v, s);
      return ConfigValue::string(s);
    }
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    // The sign is read from s because body has had it removed; ".inf" with a '+' is positive.
    return ConfigValue::floating(s.front() == '-' ? -inf : inf, s);
  }
  if (!signed_ && (body == ".nan" || body == ".NaN" || body == ".NAN"))
    return ConfigValue::floating(std::numeric_limits<double>::quiet_NaN(), s);

  // [0-9]+ ( . [0-9]* )? | . [0-9]+ , then an optional exponent.
  std::size_t i = 0;
  // Traced on "-1.5e3": body is "1.5e3" with one integer digit, one fraction digit and one
  // exponent digit, i reaches the end, and the value is -1500 with text "-1.5e3". "1e" fails for
  // want of exponent digits and "." for want of any digit, so both stay strings.
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++frac_digits;
  }
  bool ok = int_digits > 0 || frac_digits > 0;
  if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++exp_digits;
    ok = exp_digits > 0;
  }
  if (ok && i == body.size()) return ConfigValue::floating(parse_float_text(s), s);
  return ConfigValue::string(s);
}

class YamlConverter {
 public:
  // As in TomlConverter, depth is checked before the node is counted, and count_ runs over the
  // whole walk without reset.
  tl::expected<ConfigValue, std::string> convert(const YAML::Node& node, int depth) {
    if (depth > kMaxConfigDepth) return tl::unexpected(std::string("nesting too deep"));
    // Aliases share nodes, so a small document can expand without bound.
    if (++count_ > kMaxConfigValues) return tl::unexpected(std::string("too many values"));
    switch (node.Type()) {
      // Both become Nil, so an empty document reaches root_table as Nil and is turned into an
      // empty table.
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return ConfigValue{};
      case YAML::NodeType::Scalar:
        // The tag "!" marks a quoted scalar: always text.
        if (node.Tag() == "?") return resolve_yaml_plain(node.Scalar());
        // Scalars with any tag other than "?", explicit ones included, are kept as text.
        return ConfigValue::string(node.Scalar());
      case YAML::NodeType::Sequence: {
        ConfigValue::Array items;
        for (const auto& item : node) {
          auto v = convert(item, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return ConfigValue::array(std::move(items));
      }
      case YAML::NodeType::Map: {
        ConfigValue::Table entries;
        for (const auto& item : node) {
          // Keys must be scalars. yaml-cpp's marks are 0-based, so one is added to both for the
          // message.
          if (!item.first.IsScalar()) {
            const auto mark = item.first.Mark();
            return tl::unexpected("map key at line " + std::to_string(mark.line + 1) + ", column " +
                                  std::to_string(mark.column + 1) + " is not a scalar");
          }
          auto v = convert(item.second, depth + 1);
          if (!v) return v;
          // insert_or_assign lets the later value of a repeated key win.
          entries.insert_or_assign(item.first.Scalar(), std::move(*v));
        }
        return ConfigValue::table(std::move(entries));
      }
    }
    return ConfigValue{};
  }

 private:
  std::size_t count_ = 0;
};

// ---- INI ---------------------------------------------------------------

std::string_view trim_ascii(std::string_view s) {
  // All-blank input yields an empty view. Only spaces and the ASCII control whitespace are
  // trimmed; '\n' is left out because parse_ini has already split on it.
  const auto b = s.find_first_not_of(" \t\r\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\f\v");
  return s.substr(b, e - b + 1);
}

// Errors pass through unchanged. A Nil root, as from an empty YAML document, becomes an empty
// table; a root of another kind is refused by name, e.g. "the document's root is array, not a
// table".
tl::expected<ConfigValue, std::string> root_table(tl::expected<ConfigValue, std::string> v) {
  if (!v) return v;
  if (v->is_nil()) return ConfigValue::table();
  if (!v->is_table()) return tl::unexpected("the document's root is " + std::string(kind_name(v->kind())) +
                                            ", not a table");
  return v;
}

}  // namespace

// The '+' is dropped because from_chars rejects it. When from_chars reports out of range, the
// result is chosen from the text: "1e-400" gives 0.0 and "-1e400" gives negative infinity. The
// tiny case looks only at the character right after the first 'e' or 'E'.
double parse_float_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Past the range of double: the magnitude follows the exponent's sign.
    const bool negative = !s.empty() && s.front() == '-';
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (negative) v = -v;
  }
  return v;
}

// A linear, case-sensitive scan of kFormatExtensions, so ".YML" yields nullopt.
std::optional<FileFormat> format_for_extension(std::string_view extension) {
  for (const auto& fe : kFormatExtensions)
    if (fe.extension == extension) return fe.format;
  return std::nullopt;
}

// The document from toml_read is converted from depth 0, and any std::exception thrown while
// converting becomes the error text.
tl::expected<ConfigValue, std::string> parse_toml(std::string_view text) {
  auto doc = toml_read::parse_document(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  try {
    return TomlConverter{}.convert(*doc, 0);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<ConfigValue, std::string> parse_json(std::string_view text) {
  JsonBuilder builder;
  // The reader gets the same depth and value limits as the other formats, so JsonBuilder checks
  // neither.
  const json_read::ParseOptions options{json_read::RepeatedKeys::KeepLast, static_cast<std::size_t>(kMaxConfigDepth),
                                        kMaxConfigValues};
  auto done = json_read::parse_events(text, options, builder);
  if (!done) {
    // The limit faults are given the same wording as TOML and YAML, so each limit has one message
    // across formats.
    switch (done.error().fault) {
      case json_read::ParseFault::TooDeep: return tl::unexpected(std::string("nesting too deep"));
      case json_read::ParseFault::TooManyValues: return tl::unexpected(std::string("too many values"));
      default: return tl::unexpected(std::move(done.error().message));
    }
  }
  return root_table(std::move(builder.root));
}

tl::expected<ConfigValue, std::string> parse_yaml(std::string_view text) {
  // yaml-cpp passes malformed UTF-8 through into scalars.
  if (!utils::is_valid_utf8(text)) return tl::unexpected(std::string("not valid UTF-8"));
  try {
    // Parse errors from YAML::Load arrive as exceptions and are returned as their text.
    const YAML::Node doc = YAML::Load(std::string(text));
    return root_table(YamlConverter{}.convert(doc, 0));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// No escapes or continuation lines. Blank lines and lines opening with ';' or '#' are skipped,
// "[name]" opens a section, and any other line must hold '=' or ':'. Keys before the first header
// go into the root table, and every value is a String.
tl::expected<ConfigValue, std::string> parse_ini(std::string_view text) {
  if (!utils::is_valid_utf8(text)) return tl::unexpected(std::string("not valid UTF-8"));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  ConfigValue root = ConfigValue::table();
  // section points into a std::map entry, which does not move as more entries are added, so it
  // stays valid across the loop.
  ConfigValue::Table* section = &root.as_table();
  std::size_t line_no = 0;
  std::size_t count = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, nl));
    // A last line with no '\n' takes the rest of the text; the '\r' of CRLF endings is removed by
    // trim_ascii.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // Only lines with content count toward the limit, section headers included.
    if (++count > kMaxConfigValues) return tl::unexpected(std::string("too many values"));
    const auto where = " at line " + std::to_string(line_no);
    if (line.front() == '[') {
      if (line.back() != ']') return tl::unexpected("unterminated section header" + where);
      // Reopening a section name reuses its table, so its keys from every occurrence end up
      // together.
      const auto name = trim_ascii(line.substr(1, line.size() - 2));
      if (name.empty()) return tl::unexpected("empty section name" + where);
      auto& slot = root.as_table()[std::string(name)];
      // A section named like an earlier top-level key replaces that key.
      if (!slot.is_table()) slot = ConfigValue::table();
      section = &slot.as_table();
      continue;
    }
    // The first '=' or ':' splits the line: "a = b:c" gives key "a" with value "b:c", and "a:b =
    // c" gives key "a" with value "b = c".
    const auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return tl::unexpected("expected `key = value`" + where);
    const auto key = trim_ascii(line.substr(0, sep));
    if (key.empty()) return tl::unexpected("empty key" + where);
    auto value = trim_ascii(line.substr(sep + 1));
    // One pair of matching outer quotes is removed, so a value wrapped in double quotes loses
    // them, while one opening with a double quote and closing with a single quote keeps both. A
    // repeated key replaces the earlier value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    (*section)[std::string(key)] = ConfigValue::string(std::string(value));
  }
  return root;
}

// Only the JSON5 result is wrapped here; parse_json and parse_yaml apply root_table themselves,
// and parse_ini always builds a table.
tl::expected<ConfigValue, std::string> parse_config_text(FileFormat format, std::string_view text) {
  switch (format) {
    case FileFormat::Toml: return parse_toml(text);
    case FileFormat::Json: return parse_json(text);
    case FileFormat::Yaml: return parse_yaml(text);
    case FileFormat::Ini: return parse_ini(text);
    case FileFormat::Json5: return root_table(parse_json5(text));
  }
  // Reached only for a FileFormat value outside its enumerators.
  return tl::unexpected(std::string("unknown format"));
}

}  // namespace qarno::common::config
