#pragma once
// The abstract attribute every integration implements for its devices.

#include "qarno-core/src/model/attribute/types.hpp"
#include "qarno-core/src/unit/unit_converter.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qarno::core::model::attribute {

// Held through shared handles (owned by its device, shared with services, the
// registry and the integrations). Every operation answers at once and cannot
// fail; implementations must be safe to call from any thread. Downcast with
// dynamic_cast / std::dynamic_pointer_cast; the core itself never does.
class Attribute {
 public:
  virtual ~Attribute() = default;

  // The attribute id: unique across the whole system; the key of its state.
  virtual const std::string& iid() const = 0;
  virtual AttributeType attr_type() const = 0;
  virtual nlohmann::json extra_data() const { return nullptr; }
  // Value a state starts with when neither the store nor the device has one.
  virtual nlohmann::json default_value() const { return nullptr; }
  virtual std::optional<nlohmann::json> max_value() const { return std::nullopt; }
  virtual std::optional<nlohmann::json> min_value() const { return std::nullopt; }
  virtual std::optional<nlohmann::json> step_value() const { return std::nullopt; }
  virtual const std::vector<AttributeAccess>& access() const = 0;
  // The converter the owning integration applies, or null. The converter
  // lives at least as long as the attribute.
  virtual const unit::UnitConverter* unit_conv() const { return nullptr; }
  virtual AttributeValueMode value_mode() const { return AttributeValueMode::State; }
};

using AttributePtr = std::shared_ptr<Attribute>;

}  // namespace qarno::core::model::attribute
