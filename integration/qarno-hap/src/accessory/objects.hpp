#pragma once
// The served form of accessories, services and characteristics, and their
// JSON form as the `/accessories` listing shows them to a controller.
//
// A `CharacteristicsObject` is a shared, immutable handle: nothing changes a
// characteristic after it is built, so any number of request tasks read it
// at once without a lock. A component that wants a changed characteristic
// (the listing sets "value" and "ev" per connection) copies the inner object
// and changes its copy.

#include "integration/qarno-hap/src/types/value_mode.hpp"
#include "integration/qarno-hap/src/types/bytes.hpp"
#include "integration/qarno-hap/src/types/characteristic.hpp"
#include "integration/qarno-hap/src/types/hap_type.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qarno::hap::accessory::objects {

using types::Format;
using types::HapType;
using types::Perm;
using types::Unit;

struct CharacteristicsObjectInner {
  std::int64_t iid = 0;                      // "iid", unique within its accessory
  HapType hap_type;                          // "type", written as its short code
  Format format = Format::Bool;              // "format"
  std::vector<Perm> perms;                   // "perms", in stored order
  std::optional<std::string> description;    // "description"
  std::optional<bool> event_notifications;   // "ev"
  nlohmann::json value;                      // "value", only when readable ("pr")
  std::optional<Unit> unit;                  // "unit"
  // Bounds, lengths and valid values are shown to controllers only; nothing
  // enforces them.
  std::optional<nlohmann::json> max_value;   // "maxValue"
  std::optional<nlohmann::json> min_value;   // "minValue"
  std::optional<nlohmann::json> step_value;  // "minStep"
  std::optional<std::uint16_t> max_len;      // "maxLen"
  std::optional<std::uint32_t> max_data_len;  // "maxDataLen"
  std::optional<std::vector<nlohmann::json>> valid_values;                     // "valid-values"
  std::optional<std::pair<nlohmann::json, nlohmann::json>> valid_values_range;  // "valid-values-range"
  std::optional<std::uint64_t> ttl;          // "TTL"
  std::optional<std::uint64_t> pid;          // "pid"
  // Not written: the core attribute the characteristic stands for (none for
  // the accessory-information texts), and the value reported while no
  // current value is known.
  std::optional<std::string> attr_id;
  nlohmann::json default_value;

  bool has_perm(Perm p) const;
  // The JSON object; keys come out in ascending byte order.
  nlohmann::json to_json() const;
  // Appends the compact text of to_json() with `shown_value` and `shown_ev`
  // in place of the characteristic's own, without building a JSON value: a
  // listing of a large bridge writes thousands of characteristics, each
  // with its connection's view. Same keys, same order, same text.
  // Written as bytes: the listing's body goes out as they are.
  void append_json(Bytes& out, const nlohmann::json& shown_value, const std::optional<bool>& shown_ev) const;
};

using CharacteristicsObject = std::shared_ptr<const CharacteristicsObjectInner>;

struct ServiceObject {
  std::int64_t iid = 0;
  HapType hap_type;
  bool hidden = false;
  bool primary = false;
  std::vector<std::int64_t> linked_services;  // carried, never written
  std::vector<CharacteristicsObject> characteristics;

  // "iid", "type", "hidden", "primary", "characteristics".
  nlohmann::json to_json() const;
  // The compact text of to_json(), each characteristic written by
  // `characteristic` (which appends one object).
  using CharacteristicWriter = std::function<void(Bytes& out, const CharacteristicsObjectInner&)>;
  void append_json(Bytes& out, const CharacteristicWriter& characteristic) const;
};

struct AccessoryObject {
  std::vector<ServiceObject> services;
  std::int64_t aid = 0;

  // "aid", "services".
  nlohmann::json to_json() const;
  // The compact text of to_json() with `shown_aid` as "aid".
  void append_json(Bytes& out, std::int64_t shown_aid, const ServiceObject::CharacteristicWriter& characteristic) const;
};

// Shapes a value for a characteristic of `format`, for a controller:
//   bool:      a number becomes true when non-zero, false when zero;
//   uint8:     a boolean becomes 1 or 0;
//   tlv8/data: anything but a string becomes "" (empty base64);
// everything else passes unchanged. Nothing is range- or type-checked.
nlohmann::json format_value(Format format, const nlohmann::json& value);

}  // namespace qarno::hap::accessory::objects
