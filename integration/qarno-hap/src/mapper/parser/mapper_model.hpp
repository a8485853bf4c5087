#pragma once
// Service templates (services/<device type>.toml): for one core device type,
// the HomeKit services an accessory of that type offers and, per service,
// the characteristics it must have and those it gets when they can be
// provided.

#include "integration/qarno-hap/src/types/characteristic.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::mapper::parser::mapper_model {

struct MapperCharacteristicModel {
  std::string hap_type;  // a HapType name, e.g. "PowerState"
  types::Format format = types::Format::Bool;
  std::vector<types::Perm> perms;
  nlohmann::json default_value;  // null when not given
  std::optional<std::uint16_t> max_len;
  std::optional<std::string> attr_id;  // read, never used by the mapper
  std::optional<nlohmann::json> max_value;
  std::optional<nlohmann::json> min_value;
  std::optional<nlohmann::json> step_value;
  std::optional<types::Unit> unit;
  std::optional<std::vector<nlohmann::json>> valid_values;
  std::optional<std::array<nlohmann::json, 2>> valid_values_range;
  std::optional<std::uint32_t> max_data_len;
  std::optional<std::uint64_t> ttl;
  std::optional<std::uint64_t> pid;
  // The one value the characteristic is fixed to when the device has no
  // attribute to bind it to: it is then kept unbound (read as this value,
  // writes dropped) instead of failing or being left out. Set only where
  // HomeKit requires a characteristic that some devices cannot back.
  std::optional<nlohmann::json> unbound_value;
};

struct MapperServiceModel {
  bool primary = false;
  std::string service_type;  // a HapType name, e.g. "FanV2"
  std::vector<MapperCharacteristicModel> required;
  std::vector<MapperCharacteristicModel> optional;
};

struct MapperModel {
  std::vector<MapperServiceModel> service;
};

// Reads a template; the error is the reader's message.
tl::expected<MapperModel, std::string> read_mapper_model(std::string_view text);

}  // namespace qarno::hap::mapper::parser::mapper_model
