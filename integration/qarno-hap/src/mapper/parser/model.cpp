/*
 * Reads and writes the accessory model file and builds its JSON forms. Reading runs document, then
 * read_accessory, read_service and read_characteristic, each taking a table or a positional array
 * of exactly its field count, with only the accessory's `value_mode` allowed to be left out.
 * Writing uses TomlOut, which appends text to one buffer and keeps only the first error; the write
 * functions go on after a failure and to_toml_string checks once at the end. The to_json overloads
 * build ordered JSON in declared field order, apart from the TOML writer.
 */
#include "integration/qarno-hap/src/mapper/parser/model.hpp"

#include "integration/qarno-hap/src/mapper/parser/toml_record.hpp"
#include "qarno-common/src/toml_writer.hpp"
#include "qarno-core/src/model/toml_read.hpp"

#include <toml++/toml.h>

#include <limits>
#include <span>

namespace qarno::hap::mapper::parser::model {
namespace {

namespace toml_writer = qarno::common::toml_writer;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// toml++ refuses deeper documents; the converters below stop at the same
// depth for values built in code.
constexpr int kMaxDepth = 256;

// ---- reading (the shared helpers are in toml_record.hpp) ----

tl::expected<types::value_mode::ValueMode, types::UnknownVariant> parse_value_mode(std::string_view text) {
  // The index into kValueModeTexts is cast to the enum, so the texts must be listed in the same
  // order as the ValueMode enumerators.
  for (std::size_t i = 0; i < types::value_mode::kValueModeTexts.size(); ++i)
    if (types::value_mode::kValueModeTexts[i] == text) return static_cast<ValueMode>(i);
  // The error carries the unknown text together with the list of accepted texts.
  return tl::make_unexpected(types::UnknownVariant{std::string(text), types::value_mode::kValueModeTexts});
}

Read<CharacteristicModel> read_characteristic(const toml::node& node, const std::string& path) {
  // 17 of 17: a characteristic in array form must have exactly 17 elements.
  auto fields = Fields::of(node, "CharacteristicModel", 17, 17, path);
  if (!fields) return tl::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  CharacteristicModel m;
  if (auto e = assign(m.iid, f.required<std::int64_t>(0, "iid", read_i64))) return tl::unexpected(std::move(*e));
  // Shared characteristic fields start at index 1, after `iid`; `event_notifications` follows them
  // at 16.
  if (auto e = read_characteristic_fields(f, 1, true, m)) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.event_notifications, f.optional<bool>(16, "event_notifications", read_bool))) return tl::unexpected(std::move(*e));
  return m;
}

Read<ServiceModel> read_service(const toml::node& node, const std::string& path) {
  // As with characteristics, the array form must list all 6 fields.
  auto fields = Fields::of(node, "ServiceModel", 6, 6, path);
  if (!fields) return tl::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  ServiceModel m;
  if (auto e = assign(m.iid, f.required<std::int64_t>(0, "iid", read_i64))) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.hap_type, f.required<std::string>(1, "hap_type", read_string))) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.hidden, f.required<bool>(2, "hidden", read_bool))) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.primary, f.required<bool>(3, "primary", read_bool))) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.linked_services,
            f.required<std::vector<std::int64_t>>(4, "linked_services", [](const toml::node& n, const std::string& p) {
              return read_array<std::int64_t>(n, p, read_i64);
            }))) return tl::unexpected(std::move(*e));
  if (auto e = assign(m.characteristics, f.required<std::vector<CharacteristicModel>>(
                                   5, "characteristics", [](const toml::node& n, const std::string& p) {
                                     return read_array<CharacteristicModel>(n, p, read_characteristic);
                                   }))) return tl::unexpected(std::move(*e));
  return m;
}

Read<AccessoryModel> read_accessory(const toml::table& root) {
  // Array form: `services` alone, or followed by `value_mode`.
  auto fields = Fields::of(root, "AccessoryModel", 2, 1, "");
  if (!fields) return tl::unexpected(std::move(fields.error()));
  const Fields& f = *fields;
  AccessoryModel m;
  if (auto e = assign(m.services, f.required<std::vector<ServiceModel>>(0, "services", [](const toml::node& n, const std::string& p) {
    return read_array<ServiceModel>(n, p, read_service);
  }))) return tl::unexpected(std::move(*e));
  std::optional<ValueMode> mode;
  if (auto e = assign(mode, f.optional<ValueMode>(1, "value_mode", [](const toml::node& n, const std::string& p) {
    return read_enum<ValueMode>(n, parse_value_mode, "ValueMode", p);
  }))) return tl::unexpected(std::move(*e));
  m.value_mode = mode.value_or(ValueMode::SyncWrite);
  return m;
}

// ---- writing ----

class TomlOut {
 public:
  explicit TomlOut(TomlLayout layout) : layout_(layout) {}

  bool failed() const { return !error_.empty(); }
  // Moves the message out; meant to be called once, after failed() reports true.
  std::string take_error() { return std::move(error_); }
  std::string take() { return std::move(out_); }

  void header(std::string_view name) {
    // Every table after the first is preceded by a blank line; `[[name]]` opens a new element of
    // that array of tables.
    if (!out_.empty()) out_.push_back('\n');
    out_ += "[[";
    out_ += name;
    out_ += "]]\n";
  }

  // `key = <value>` with the value already rendered.
  void line(std::string_view key, std::string_view rendered) {
    out_ += key;
    out_ += " = ";
    out_ += rendered;
    out_.push_back('\n');
  }

  std::string string(std::string_view s) {
    // Quoting and UTF-8 checking are left to toml_writer::format_string; on failure the error is
    // recorded and an empty string is returned and written.
    auto q = toml_writer::format_string(s);
    if (!q) {
      fail(q.error());
      return {};
    }
    return *q;
  }

  // A JSON value as a TOML value; `top` arrays follow the layout, nested
  // ones stay on one line.
  std::string value(const Json& v, bool top = true, int depth = 0) {
    // depth counts nesting below the value first passed in; past kMaxDepth the value fails,
    // matching what toml++ would refuse on reading.
    if (depth > kMaxDepth) {
      fail("nesting too deep");
      return {};
    }
    switch (v.type()) {
      case Json::value_t::string: return string(v.get_ref<const std::string&>());
      case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
      case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
      case Json::value_t::number_unsigned: {
        const auto n = v.get<std::uint64_t>();
        // TOML integers are signed 64-bit: 9223372036854775807 is written, 9223372036854775808
        // fails.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          fail("u64 value " + std::to_string(n) + " is out of TOML's integer range");
          return {};
        }
        return std::to_string(n);
      }
      case Json::value_t::number_float: return toml_writer::format_float(v.get<double>());
      case Json::value_t::array: {
        std::vector<std::string> items;
        // Elements are rendered with top false, so arrays inside arrays and tables stay on one
        // line whatever the layout.
        for (const auto& e : v) items.push_back(value(e, false, depth + 1));
        return array(items, top);
      }
      case Json::value_t::object: {
        // Objects become inline tables, e.g. {"a":1,"b":true} gives `{ a = 1, b = true }`; a key
        // that format_key rejects ends the object with that error.
        if (v.empty()) return "{}";
        std::string out = "{ ";
        bool first = true;
        for (const auto& [k, e] : v.items()) {
          if (!first) out += ", ";
          first = false;
          auto key = toml_writer::format_key(k);
          if (!key) {
            fail(key.error());
            return {};
          }
          out += *key;
          out += " = ";
          out += value(e, false, depth + 1);
        }
        return out + " }";
      }
      // TOML has no null, so a null anywhere inside a value fails the write.
      case Json::value_t::null: fail("unsupported null value"); return {};
      case Json::value_t::binary:
      case Json::value_t::discarded: break;
    }
    fail("unsupported value");
    return {};
  }

  std::string array(const std::vector<std::string>& items, bool top = true) const {
    if (items.empty()) return "[]";
    std::string out = "[";
    // Only a top-level array in MultiLine layout is broken up: items 1 and 2 give "[\n    1,\n
    // 2,\n]", while Compact gives "[1, 2]".
    if (layout_ == TomlLayout::MultiLine && top) {
      out.push_back('\n');
      for (const auto& item : items) {
        out += "    ";
        out += item;
        out += ",\n";
      }
    } else {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
      }
    }
    out.push_back(']');
    return out;
  }

 private:
  void fail(std::string message) {
    // Only the first error is kept, so the message names the earliest failing value in write
    // order.
    if (error_.empty()) error_ = std::move(message);
  }

  TomlLayout layout_;
  std::string out_;
  std::string error_;
};

template <class E, class F>
std::vector<std::string> rendered_all(const std::vector<E>& values, F render) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(render(v));
  return out;
}

// Puts double quotes around the text as is; in this file it is applied only to as_str texts of
// enumerations, while free text goes through TomlOut::string.
std::string quoted_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// An optional value of any kind; a null counts as absent.
bool present(const std::optional<Json>& v) { return v.has_value() && !v->is_null(); }

void write_characteristic(TomlOut& out, const CharacteristicModel& c) {
  // `[[services.characteristics]]` adds an element to the characteristics of the most recent
  // `[[services]]` table, so this must run right after its own service's keys.
  out.header("services.characteristics");
  out.line("iid", std::to_string(c.iid));
  out.line("hap_type", out.string(c.hap_type));
  // Enumerations are written as their as_str text, the plain form the reader accepts.
  out.line("format", quoted_text(types::as_str(c.format)));
  out.line("perms", out.array(rendered_all(c.perms, [](Perm p) { return quoted_text(types::as_str(p)); })));
  // Checked on its own because default_value is a plain JSON value rather than an optional.
  if (!c.default_value.is_null()) out.line("default_value", out.value(c.default_value));
  // max_len and max_data_len are 16- and 32-bit unsigned, so std::to_string always stays within
  // TOML's integer range.
  if (c.max_len) out.line("max_len", std::to_string(*c.max_len));
  if (c.attr_id) out.line("attr_id", out.string(*c.attr_id));
  if (present(c.max_value)) out.line("max_value", out.value(*c.max_value));
  if (present(c.min_value)) out.line("min_value", out.value(*c.min_value));
  if (present(c.step_value)) out.line("step_value", out.value(*c.step_value));
  if (c.unit) out.line("unit", quoted_text(types::as_str(*c.unit)));
  // The vector is wrapped in one JSON array so it follows the layout like any top-level array.
  if (c.valid_values) out.line("valid_values", out.value(Json(*c.valid_values)));
  if (c.valid_values_range)
    out.line("valid_values_range", out.value(Json::array({(*c.valid_values_range)[0], (*c.valid_values_range)[1]})));
  if (c.max_data_len) out.line("max_data_len", std::to_string(*c.max_data_len));
  // ttl and pid are 64-bit unsigned and go through value(), which fails on numbers above the
  // signed 64-bit maximum instead of writing them.
  if (c.ttl) out.line("ttl", out.value(Json(*c.ttl)));
  if (c.pid) out.line("pid", out.value(Json(*c.pid)));
  if (c.event_notifications) out.line("event_notifications", *c.event_notifications ? "true" : "false");
}

void write_service(TomlOut& out, const ServiceModel& s) {
  // The service's own keys come before its characteristic tables, since TOML puts any key after a
  // `[[...]]` header into that table.
  out.header("services");
  out.line("iid", std::to_string(s.iid));
  out.line("hap_type", out.string(s.hap_type));
  out.line("hidden", s.hidden ? "true" : "false");
  out.line("primary", s.primary ? "true" : "false");
  out.line("linked_services",
           out.array(rendered_all(s.linked_services, [](std::int64_t iid) { return std::to_string(iid); })));
  // Written as headers below; an empty list has no header to write.
  if (s.characteristics.empty()) out.line("characteristics", "[]");
  for (const auto& c : s.characteristics) write_characteristic(out, c);
}

void put_optional(OrderedJson& j, const char* key, const std::optional<Json>& v) {
  // Skips both an empty optional and a JSON null, the same values the TOML writer leaves out.
  if (present(v)) j[key] = *v;
}

}  // namespace

tl::expected<AccessoryModel, std::string> parse_accessory_model(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return read_accessory(*doc);
}

tl::expected<AccessoryModel, HapError> read_accessory_model(std::string_view text) {
  auto model = parse_accessory_model(text);
  if (!model) return tl::unexpected(HapError::toml_parse(WrappedError::of(std::move(model.error()))));
  return std::move(*model);
}

tl::expected<std::string, std::string> to_toml_string(const AccessoryModel& model, TomlLayout layout) {
  TomlOut out(layout);
  // `value_mode` must come first: once a `[[services]]` header is written, any later key would
  // belong to that table.
  out.line("value_mode", quoted_text(types::value_mode::as_str(model.value_mode)));
  // With no services there is no header to write, so an empty array keeps the required `services`
  // key present for the reader.
  if (model.services.empty()) out.line("services", "[]");
  for (const auto& s : model.services) write_service(out, s);
  // Errors are checked once here; any text built after a failure is discarded.
  if (out.failed()) return tl::unexpected(out.take_error());
  return out.take();
}

OrderedJson to_json(const CharacteristicModel& c) {
  OrderedJson j;
  j["iid"] = c.iid;
  j["hap_type"] = c.hap_type;
  j["format"] = types::as_str(c.format);
  OrderedJson perms = OrderedJson::array();
  for (auto p : c.perms) perms.push_back(types::as_str(p));
  j["perms"] = std::move(perms);
  if (!c.default_value.is_null()) j["default_value"] = c.default_value;
  if (c.max_len) j["max_len"] = *c.max_len;
  if (c.attr_id) j["attr_id"] = *c.attr_id;
  put_optional(j, "max_value", c.max_value);
  put_optional(j, "min_value", c.min_value);
  put_optional(j, "step_value", c.step_value);
  if (c.unit) j["unit"] = types::as_str(*c.unit);
  if (c.valid_values) j["valid_values"] = *c.valid_values;
  if (c.valid_values_range) j["valid_values_range"] = {(*c.valid_values_range)[0], (*c.valid_values_range)[1]};
  if (c.max_data_len) j["max_data_len"] = *c.max_data_len;
  if (c.ttl) j["ttl"] = *c.ttl;
  if (c.pid) j["pid"] = *c.pid;
  j["event_notifications"] = c.event_notifications ? OrderedJson(*c.event_notifications) : OrderedJson();
  return j;
}

OrderedJson to_json(const ServiceModel& s) {
  OrderedJson j;
  j["iid"] = s.iid;
  j["hap_type"] = s.hap_type;
  j["hidden"] = s.hidden;
  j["primary"] = s.primary;
  j["linked_services"] = s.linked_services;
  OrderedJson characteristics = OrderedJson::array();
  // Characteristics nest inside their service here, rather than following it as separate tables as
  // in the TOML form.
  for (const auto& c : s.characteristics) characteristics.push_back(to_json(c));
  j["characteristics"] = std::move(characteristics);
  return j;
}

OrderedJson to_json(const AccessoryModel& m) {
  OrderedJson j;
  OrderedJson services = OrderedJson::array();
  for (const auto& s : m.services) services.push_back(to_json(s));
  // ordered_json keeps insertion order, so `services` comes before `value_mode` in JSON, the
  // reverse of the TOML file.
  j["services"] = std::move(services);
  j["value_mode"] = types::value_mode::as_str(m.value_mode);
  return j;
}

}  // namespace qarno::hap::mapper::parser::model
