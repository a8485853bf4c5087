/*
 * Turns the served accessory tree into JSON in two ways. to_json builds nlohmann values, whose
 * objects sort their keys. append_json writes the same compact text straight into a byte buffer
 * and keeps that sorted key order by hand. Services hand each characteristic to a writer the
 * caller supplies, which lets the listing show a value and ev per connection. format_value adjusts
 * a raw value to a characteristic's format.
 */
#include "integration/qarno-hap/src/accessory/objects.hpp"

#include "qarno-common/src/json.hpp"

#include <algorithm>

namespace qarno::hap::accessory::objects {

using Json = nlohmann::json;

bool CharacteristicsObjectInner::has_perm(Perm p) const {
  return std::find(perms.begin(), perms.end(), p) != perms.end();
}

Json CharacteristicsObjectInner::to_json() const {
  Json j = Json::object();
  j["iid"] = iid;
  j["type"] = hap_type;
  j["format"] = format;
  j["perms"] = perms;
  if (description) j["description"] = *description;
  if (event_notifications) j["ev"] = *event_notifications;
  // The characteristic's own value appears only with the paired-read permission, so a
  // characteristic without it has no "value" key.
  if (has_perm(Perm::PairedRead)) j["value"] = value;
  if (unit) j["unit"] = *unit;
  if (max_value) j["maxValue"] = *max_value;
  if (min_value) j["minValue"] = *min_value;
  if (step_value) j["minStep"] = *step_value;
  if (max_len) j["maxLen"] = *max_len;
  if (max_data_len) j["maxDataLen"] = *max_data_len;
  if (valid_values) j["valid-values"] = *valid_values;
  // The pair becomes a two-element array in its stored order, e.g. a first of 0 and a second of
  // 100 give [0,100].
  if (valid_values_range) j["valid-values-range"] = Json::array({valid_values_range->first, valid_values_range->second});
  if (ttl) j["TTL"] = *ttl;
  if (pid) j["pid"] = *pid;
  return j;
}

namespace {

Bytes& operator+=(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  return out;
}
Bytes& operator+=(Bytes& out, char c) {
  out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// `"key":`, preceded by a comma unless it opens the object.
void key(Bytes& out, std::string_view name, bool& first) {
  // `first` is shared across one object's keys, so only the first key written skips the comma;
  // "format" is always written, so the object is never empty.
  if (!first) out += ',';
  first = false;
  out += '"';
  out += name;
  out += "\":";
}

// Puts the text between quotes without escaping. Callers pass only format, perm, unit and type
// codes here; free text such as the description goes through dump_compact instead, which escapes
// it.
void quoted(Bytes& out, std::string_view ascii) {
  out += '"';
  out += ascii;
  out += '"';
}

}  // namespace

// The keys in the order in which the JSON value's object (a std::map) holds
// them: ascending bytes.
void CharacteristicsObjectInner::append_json(Bytes& out, const Json& shown_value,
                                             const std::optional<bool>& shown_ev) const {
  using qarno::common::dump_compact;
  bool first = true;
  out += '{';
  if (ttl) {
    key(out, "TTL", first);
    out += std::to_string(*ttl);
  }
  if (description) {
    key(out, "description", first);
    out += dump_compact(Json(*description));
  }
  if (shown_ev) {
    key(out, "ev", first);
    out += *shown_ev ? "true" : "false";
  }
  key(out, "format", first);
  quoted(out, types::as_str(format));
  key(out, "iid", first);
  out += std::to_string(iid);
  if (max_data_len) {
    key(out, "maxDataLen", first);
    out += std::to_string(*max_data_len);
  }
  if (max_len) {
    key(out, "maxLen", first);
    out += std::to_string(*max_len);
  }
  if (max_value) {
    key(out, "maxValue", first);
    out += dump_compact(*max_value);
  }
  if (step_value) {
    key(out, "minStep", first);
    out += dump_compact(*step_value);
  }
  if (min_value) {
    key(out, "minValue", first);
    out += dump_compact(*min_value);
  }
  key(out, "perms", first);
  out += '[';
  // Perms keep their stored order inside the array; only the object's keys are sorted.
  for (std::size_t i = 0; i < perms.size(); ++i) {
    if (i != 0) out += ',';
    quoted(out, types::as_str(perms[i]));
  }
  out += ']';
  if (pid) {
    key(out, "pid", first);
    out += std::to_string(*pid);
  }
  key(out, "type", first);
  quoted(out, hap_type.to_code());
  if (unit) {
    key(out, "unit", first);
    quoted(out, types::as_str(*unit));
  }
  if (valid_values) {
    key(out, "valid-values", first);
    out += dump_compact(Json(*valid_values));
  }
  if (valid_values_range) {
    key(out, "valid-values-range", first);
    out += dump_compact(Json::array({valid_values_range->first, valid_values_range->second}));
  }
  // Whether a value is written depends on the characteristic's own perms, but the text written is
  // the caller's shown_value, not the stored value.
  if (has_perm(Perm::PairedRead)) {
    key(out, "value", first);
    out += dump_compact(shown_value);
  }
  out += '}';
}

void ServiceObject::append_json(Bytes& out, const CharacteristicWriter& characteristic) const {
  // These keys also come out in ascending order (characteristics, hidden, iid, primary, type),
  // matching the sorted output of to_json.
  out += "{\"characteristics\":[";
  for (std::size_t i = 0; i < characteristics.size(); ++i) {
    if (i != 0) out += ',';
    characteristic(out, *characteristics[i]);
  }
  out += "],\"hidden\":";
  out += hidden ? "true" : "false";
  out += ",\"iid\":";
  out += std::to_string(iid);
  out += ",\"primary\":";
  out += primary ? "true" : "false";
  out += ",\"type\":";
  quoted(out, hap_type.to_code());
  out += '}';
}

void AccessoryObject::append_json(Bytes& out, std::int64_t shown_aid,
                                  const ServiceObject::CharacteristicWriter& characteristic) const {
  out += "{\"aid\":";
  // The caller's aid replaces the stored one, so the same accessory object can be listed under
  // another id without being copied.
  out += std::to_string(shown_aid);
  out += ",\"services\":[";
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (i != 0) out += ',';
    services[i].append_json(out, characteristic);
  }
  out += "]}";
}

Json ServiceObject::to_json() const {
  Json characteristics_json = Json::array();
  for (const auto& c : characteristics) characteristics_json.push_back(c->to_json());
  Json j = Json::object();
  j["iid"] = iid;
  j["type"] = hap_type;
  j["hidden"] = hidden;
  j["primary"] = primary;
  j["characteristics"] = std::move(characteristics_json);
  return j;
}

Json AccessoryObject::to_json() const {
  Json services_json = Json::array();
  for (const auto& s : services) services_json.push_back(s.to_json());
  Json j = Json::object();
  j["aid"] = aid;
  j["services"] = std::move(services_json);
  return j;
}

Json format_value(Format format, const Json& value) {
  switch (format) {
    case Format::Bool:
      if (value.is_number_float()) return value.get<double>() != 0.0;
      // nlohmann counts unsigned integers as integers too. Reading them as uint64 keeps a value
      // above the signed range, such as 2^63, from being read as an int64.
      if (value.is_number_integer()) return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0 : value.get<std::int64_t>() != 0;
      return value;
    case Format::UInt8:
      // true becomes 1 and false becomes 0; numbers, including ones above 255, pass through
      // unchanged.
      if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
      return value;
    case Format::Tlv8:
    case Format::Data:
      // A null or a number here becomes the empty string, which a controller reads as empty
      // base64.
      if (!value.is_string()) return "";
      return value;
    default: return value;
  }
}

}  // namespace qarno::hap::accessory::objects
