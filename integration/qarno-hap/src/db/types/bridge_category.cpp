/*
 * Turns category names into BridgeCategory values and carries a category through nlohmann JSON as
 * its name string; a non-string throws type error 302 and an unknown name throws other error 501.
 */
#include "integration/qarno-hap/src/db/types/bridge_category.hpp"

#include <nlohmann/json.hpp>

namespace qarno::hap::db::types::bridge_category {

tl::expected<BridgeCategory, std::string> parse_bridge_category(std::string_view text) {
  // Linear search of the name table, where the matching index is the enumeration value: "Fan", at
  // index 2, gives BridgeCategory::Fan.
  for (std::size_t i = 0; i < kBridgeCategoryNames.size(); ++i)
    if (kBridgeCategoryNames[i] == text) return static_cast<BridgeCategory>(i);
  return tl::unexpected("unexpected value for BridgeCategory enum: " + std::string(text));
}

void to_json(nlohmann::json& j, BridgeCategory c) { j = std::string(name(c)); }

void from_json(const nlohmann::json& j, BridgeCategory& c) {
  if (!j.is_string()) throw nlohmann::json::type_error::create(302, "BridgeCategory must be a string", &j);
  auto parsed = parse_bridge_category(j.get_ref<const std::string&>());
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error(), &j);
  c = *parsed;
}

}  // namespace qarno::hap::db::types::bridge_category
