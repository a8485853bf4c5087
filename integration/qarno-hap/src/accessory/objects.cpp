#include "integration/qarno-hap/src/accessory/objects.hpp"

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
  if (has_perm(Perm::PairedRead)) j["value"] = value;
  if (unit) j["unit"] = *unit;
  if (max_value) j["maxValue"] = *max_value;
  if (min_value) j["minValue"] = *min_value;
  if (step_value) j["minStep"] = *step_value;
  if (max_len) j["maxLen"] = *max_len;
  if (max_data_len) j["maxDataLen"] = *max_data_len;
  if (valid_values) j["valid-values"] = *valid_values;
  if (valid_values_range) j["valid-values-range"] = Json::array({valid_values_range->first, valid_values_range->second});
  if (ttl) j["TTL"] = *ttl;
  if (pid) j["pid"] = *pid;
  return j;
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
      if (value.is_number_integer()) return value.is_number_unsigned() ? value.get<std::uint64_t>() != 0 : value.get<std::int64_t>() != 0;
      return value;
    case Format::UInt8:
      if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
      return value;
    case Format::Tlv8:
    case Format::Data:
      if (!value.is_string()) return "";
      return value;
    default: return value;
  }
}

}  // namespace qarno::hap::accessory::objects
