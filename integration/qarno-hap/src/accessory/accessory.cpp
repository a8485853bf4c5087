/*
 * Turns parsed model services and characteristics into served objects and indexes them for lookup.
 * to_service_object converts each characteristic through to_characteristic_object and rejects the
 * whole service on the first unknown type. Accessory::create keys an accessory's characteristics
 * by iid. Accessories::create then walks those per-accessory maps to build the index from core
 * attribute ids to (aid, iid) pairs. Lookups of a missing aid or iid return an anyhow error
 * instead of throwing.
 */
#include "integration/qarno-hap/src/accessory/accessory.hpp"

#include "qarno-common/src/log.hpp"

namespace qarno::hap::accessory::accessory {
namespace {

constexpr std::string_view kLogTarget = "qarno_hap::accessory::accessory";

// Wraps a plain message as an anyhow `HapError` carrying a `GeneralError`, for the "not found"
// lookups below.
HapError general(std::string message) { return HapError::anyhow(GeneralError{std::move(message), {}}); }

}  // namespace

tl::expected<CharacteristicsObject, HapError> to_characteristic_object(mapper::parser::model::CharacteristicModel m) {
  auto hap_type = types::HapType::from_str(m.hap_type);
  if (!hap_type) {
    QLOG_ERROR(kLogTarget, "parse hap_type error {},{}", m.hap_type, hap_type.error().to_string());
    return tl::unexpected(HapError::enum_parse_error());
  }
  auto c = std::make_shared<objects::CharacteristicsObjectInner>();
  c->iid = m.iid;
  c->hap_type = *hap_type;
  c->format = m.format;
  c->perms = std::move(m.perms);
  c->event_notifications = m.event_notifications;
  c->unit = m.unit;
  c->max_value = std::move(m.max_value);
  c->min_value = std::move(m.min_value);
  c->step_value = std::move(m.step_value);
  c->max_len = m.max_len;
  c->max_data_len = m.max_data_len;
  c->valid_values = std::move(m.valid_values);
  // The range's first and second elements become the pair's lower and upper bound; without a range
  // the field keeps its default.
  if (m.valid_values_range)
    c->valid_values_range = std::pair(std::move((*m.valid_values_range)[0]), std::move((*m.valid_values_range)[1]));
  c->ttl = m.ttl;
  c->pid = m.pid;
  c->attr_id = std::move(m.attr_id);
  c->default_value = std::move(m.default_value);
  return CharacteristicsObject(std::move(c));
}

tl::expected<objects::ServiceObject, HapError> to_service_object(mapper::parser::model::ServiceModel m) {
  auto hap_type = types::HapType::from_str(m.hap_type);
  if (!hap_type) {
    QLOG_ERROR(kLogTarget, "parse hap_type error {},{}", m.hap_type, hap_type.error().to_string());
    return tl::unexpected(HapError::enum_parse_error());
  }
  objects::ServiceObject s;
  s.iid = m.iid;
  s.hap_type = *hap_type;
  s.hidden = m.hidden;
  s.primary = m.primary;
  s.linked_services = std::move(m.linked_services);
  s.characteristics.reserve(m.characteristics.size());
  for (auto& c : m.characteristics) {
    auto object = to_characteristic_object(std::move(c));
    // Returns the first characteristic's error unchanged, so a service is either converted whole
    // or not at all.
    if (!object) return tl::unexpected(object.error());
    s.characteristics.push_back(std::move(*object));
  }
  return s;
}

Accessory Accessory::create(std::int64_t aid, AccessoryObject object, ValueMode value_mode) {
  auto characteristics = std::make_shared<CharacteristicMap>();
  for (const auto& service : object.services)
    for (const auto& c : service.characteristics) (*characteristics)[c->iid] = c;
  return Accessory(std::make_shared<const Inner>(Inner{std::move(object), std::move(characteristics), aid, value_mode}));
}

tl::expected<CharacteristicsObject, HapError> Accessory::get_characteristic(std::int64_t iid) const {
  auto it = inner_->characteristics->find(iid);
  // The map is shared by every copy of this accessory and never changes after create, so the
  // lookup needs no lock.
  if (it == inner_->characteristics->end()) return tl::unexpected(general("no characteristic found cid " + std::to_string(iid)));
  return it->second;
}

Accessories Accessories::create(std::shared_ptr<const AccessoryMap> accessories) {
  auto index = std::make_shared<AttributeIndex>();
  // Built from each accessory's iid map, not its service lists, so a characteristic replaced there
  // by a duplicate iid is never indexed. Map order puts the pairs for one attribute in ascending
  // aid, then iid: two characteristics with attr_id "x" at (2, 9) and (1, 4) give [(1, 4), (2,
  // 9)].
  for (const auto& [aid, accessory] : *accessories)
    for (const auto& [iid, c] : accessory.characteristics())
      if (c->attr_id) (*index)[*c->attr_id].emplace_back(aid, iid);
  return Accessories(std::move(accessories), std::move(index));
}

tl::expected<Accessory, HapError> Accessories::get_accessory(std::int64_t aid) const {
  auto it = accessories_->find(aid);
  if (it == accessories_->end()) return tl::unexpected(general("no accessory found aid " + std::to_string(aid)));
  return it->second;
}

const std::vector<CharacteristicRef>& Accessories::characteristics_of(const std::string& attr_id) const {
  // A function-local static lets a missing id return a reference to an empty vector that stays
  // valid for the whole program.
  static const std::vector<CharacteristicRef> kNone;
  auto it = attribute_index_->find(attr_id);
  return it == attribute_index_->end() ? kNone : it->second;
}

}  // namespace qarno::hap::accessory::accessory
