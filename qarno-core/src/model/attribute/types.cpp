/*
 * Converts the attribute vocabularies to and from their names and JSON strings. Attribute types
 * are looked up in kAttributeTypeNames by enumerator value, while value modes and access kinds use
 * switches.
 */
#include "qarno-core/src/model/attribute/types.hpp"

namespace qarno::core::model::attribute {

std::string_view to_string(AttributeType type) {
  // A value past the table, which only a cast can produce, gives "Unknown".
  auto i = static_cast<std::size_t>(type);
  return i < kAttributeTypeNames.size() ? kAttributeTypeNames[i] : "Unknown";
}

// A linear, case-sensitive search in which the matching index is the enumerator, so "Brightness"
// gives AttributeType::Brightness.
std::optional<AttributeType> from_str(std::string_view text) {
  for (std::size_t i = 0; i < kAttributeTypeNames.size(); ++i)
    if (kAttributeTypeNames[i] == text) return static_cast<AttributeType>(i);
  return std::nullopt;
}

void to_json(nlohmann::json& j, AttributeType type) { j = to_string(type); }
void to_json(nlohmann::ordered_json& j, AttributeType type) { j = to_string(type); }

std::string_view to_string(AttributeValueMode mode) {
  switch (mode) {
    case AttributeValueMode::Sync: return "Sync";
    case AttributeValueMode::SyncWrite: return "SyncWrite";
    case AttributeValueMode::State: return "State";
  }
  // Reached only for a value outside the three enumerators.
  return "State";
}

std::string_view to_string(AttributeAccess access) {
  switch (access) {
    case AttributeAccess::Read: return "Read";
    case AttributeAccess::Write: return "Write";
    case AttributeAccess::Notify: return "Notify";
  }
  return "Read";
}

void to_json(nlohmann::json& j, AttributeAccess access) { j = to_string(access); }
void to_json(nlohmann::ordered_json& j, AttributeAccess access) { j = to_string(access); }

}  // namespace qarno::core::model::attribute
