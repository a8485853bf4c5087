/*
 * Maps service types to and from their names in kServiceTypeNames, whose index is the enumerator
 * value, and writes them to JSON as those names.
 */
#include "qarno-core/src/model/service/types.hpp"

namespace qarno::core::model::service {

std::string_view to_string(ServiceType type) {
  auto i = static_cast<std::size_t>(type);
  // A value past the table gives an empty name.
  return i < kServiceTypeNames.size() ? kServiceTypeNames[i] : "";
}

std::optional<ServiceType> from_str(std::string_view text) {
  for (std::size_t i = 0; i < kServiceTypeNames.size(); ++i)
    if (kServiceTypeNames[i] == text) return static_cast<ServiceType>(i);
  return std::nullopt;
}

void to_json(nlohmann::json& j, ServiceType type) { j = to_string(type); }
void to_json(nlohmann::ordered_json& j, ServiceType type) { j = to_string(type); }

}  // namespace qarno::core::model::service
