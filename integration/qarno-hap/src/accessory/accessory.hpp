#pragma once
// The accessory database of one running bridge: its accessories, each with
// its services and characteristics, and the index from core attribute ids to
// the characteristics that stand for them.
//
// Built once when the bridge starts (from the accessory model files) and
// only read afterwards, by the HAP endpoints and by the task that forwards
// core attribute changes; it takes no lock. Copies of `Accessory` and
// `Accessories` share the built objects.

#include "integration/qarno-hap/src/accessory/objects.hpp"
#include "integration/qarno-hap/src/types/error.hpp"
#include "integration/qarno-hap/src/mapper/parser/model.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qarno::hap::accessory::accessory {

using objects::AccessoryObject;
using objects::CharacteristicsObject;
using types::value_mode::ValueMode;

// One served characteristic from a model file's characteristic. A type name
// that is not in the catalogue is logged and fails with `EnumParseError`.
tl::expected<CharacteristicsObject, HapError> to_characteristic_object(mapper::parser::model::CharacteristicModel model);

// From a model file's service, its characteristics by to_characteristic_object.
tl::expected<objects::ServiceObject, HapError> to_service_object(mapper::parser::model::ServiceModel model);

// A (aid, iid) pair of the attribute index.
using CharacteristicRef = std::pair<std::int64_t, std::int64_t>;

class Accessory {
 public:
  using CharacteristicMap = std::map<std::int64_t, CharacteristicsObject>;

  // Every characteristic of every service goes into the map under its iid;
  // a later one with an iid already there replaces the earlier one in the
  // map (both stay in their service lists).
  static Accessory create(std::int64_t aid, AccessoryObject object, ValueMode value_mode);

  // `AnyhowError` "no characteristic found cid <iid>" when there is none.
  tl::expected<CharacteristicsObject, HapError> get_characteristic(std::int64_t iid) const;

  std::int64_t aid() const { return inner_->aid; }
  ValueMode value_mode() const { return inner_->value_mode; }
  const AccessoryObject& object() const { return inner_->object; }
  const CharacteristicMap& characteristics() const { return *inner_->characteristics; }

 private:
  struct Inner {
    AccessoryObject object;
    std::shared_ptr<const CharacteristicMap> characteristics;
    std::int64_t aid;
    ValueMode value_mode;
  };
  explicit Accessory(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

class Accessories {
 public:
  using AccessoryMap = std::map<std::int64_t, Accessory>;
  using AttributeIndex = std::unordered_map<std::string, std::vector<CharacteristicRef>>;

  // Keeps the map and builds the attribute index from every characteristic
  // that has an attribute id.
  static Accessories create(std::shared_ptr<const AccessoryMap> accessories);

  // `AnyhowError` "no accessory found aid <aid>" when there is none.
  tl::expected<Accessory, HapError> get_accessory(std::int64_t aid) const;

  // In ascending aid order.
  const AccessoryMap& accessories() const { return *accessories_; }
  const AttributeIndex& attribute_index() const { return *attribute_index_; }
  // The (aid, iid) pairs standing for a core attribute; empty when none.
  const std::vector<CharacteristicRef>& characteristics_of(const std::string& attr_id) const;

 private:
  Accessories(std::shared_ptr<const AccessoryMap> accessories, std::shared_ptr<const AttributeIndex> index)
      : accessories_(std::move(accessories)), attribute_index_(std::move(index)) {}
  std::shared_ptr<const AccessoryMap> accessories_;
  std::shared_ptr<const AttributeIndex> attribute_index_;
};

}  // namespace qarno::hap::accessory::accessory

namespace qarno::hap::accessory {
using accessory::Accessories;
using accessory::Accessory;
}  // namespace qarno::hap::accessory
