#pragma once
// The accessory model file accessory/model_<aid>.toml: the finished
// description of one accessory of one bridge, written when the accessory is
// added (or its model replaced through the management API) and read whenever
// the bridge starts.
//
// Reading: one TOML document; keys are matched exactly and unknown keys are
// skipped; a missing required key, a value of the wrong type, an unknown
// enumeration text or invalid TOML fails the whole read with one message.
// Enumerations (`format`, `perms`, `unit`, `value_mode`) are read from their
// text, or from a table with that text as its only key and an empty table
// or array as its value. A record may also be written as an array of its
// field values in declared order.
//
// Writing: our own writer, so that key order (declared order), quoting
// (basic strings) and floats ("0.0") are fixed; toml++'s writer would sort
// keys and single-quote strings.

#include "integration/qarno-hap/src/types/value_mode.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/types/characteristic.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::mapper::parser::model {

using types::value_mode::ValueMode;
using types::Format;
using types::Perm;
using types::Unit;

// Values of any kind are carried as JSON values: TOML integers as JSON
// integers, floats as JSON floats, tables as objects, dates and times as
// their TOML text.
struct CharacteristicModel {
  std::int64_t iid = 0;
  std::string hap_type;  // a HapType name
  Format format = Format::Bool;
  std::vector<Perm> perms{};
  nlohmann::json default_value{};  // null: absent
  std::optional<std::uint16_t> max_len{};
  std::optional<std::string> attr_id{};  // the core attribute the characteristic stands for
  std::optional<nlohmann::json> max_value{};
  std::optional<nlohmann::json> min_value{};
  std::optional<nlohmann::json> step_value{};
  std::optional<Unit> unit{};
  std::optional<std::vector<nlohmann::json>> valid_values{};
  std::optional<std::array<nlohmann::json, 2>> valid_values_range{};
  std::optional<std::uint32_t> max_data_len{};
  std::optional<std::uint64_t> ttl{};
  std::optional<std::uint64_t> pid{};
  std::optional<bool> event_notifications{};

  friend bool operator==(const CharacteristicModel&, const CharacteristicModel&) = default;
};

struct ServiceModel {
  std::int64_t iid = 0;
  std::string hap_type;  // a HapType name
  bool hidden = false;
  bool primary = false;
  std::vector<std::int64_t> linked_services{};
  std::vector<CharacteristicModel> characteristics{};

  friend bool operator==(const ServiceModel&, const ServiceModel&) = default;
};

struct AccessoryModel {
  std::vector<ServiceModel> services;
  ValueMode value_mode = ValueMode::SyncWrite;  // also what a file without the key reads as

  friend bool operator==(const AccessoryModel&, const AccessoryModel&) = default;
};

// Reads a model file's text; the error is the reader's message.
tl::expected<AccessoryModel, std::string> parse_accessory_model(std::string_view text);
// The same, failing with `TomlParseError` carrying the message.
tl::expected<AccessoryModel, HapError> read_accessory_model(std::string_view text);

enum class TomlLayout {
  Compact,    // arrays on one line: the saved files
  MultiLine,  // non-empty arrays one element a line: what try_convert shows
};

// The model as a TOML document: `value_mode`, then one [[services]] table
// per service, each followed by its [[services.characteristics]] tables;
// keys in declared order, absent optional fields and a null `default_value`
// left out. Fails (with the writer's text) on a text that is not UTF-8, a
// null inside a value, or an unsigned integer beyond TOML's signed range.
tl::expected<std::string, std::string> to_toml_string(const AccessoryModel& model,
                                                      TomlLayout layout = TomlLayout::Compact);

// JSON forms (management API answers): keys in declared order, with the
// omissions of the TOML form, except that `event_notifications` is always
// written (null when absent).
nlohmann::ordered_json to_json(const CharacteristicModel& model);
nlohmann::ordered_json to_json(const ServiceModel& model);
nlohmann::ordered_json to_json(const AccessoryModel& model);

}  // namespace qarno::hap::mapper::parser::model
