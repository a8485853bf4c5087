/*
 * Builds IntentError's message text and Intent's slot readers. parse_trimmed_string returns a
 * trimmed, non-empty string slot, and slot_str_list splits that same text at commas.
 */
#include "qarno-ai/src/intent/error.hpp"
#include "qarno-ai/src/intent/types.hpp"

#include "qarno-common/src/utils/text.hpp"

namespace qarno::ai::intent {

std::string error::IntentError::to_string() const {
  // For example, an InvalidSlots error for QarnoTurnOn with "area is empty" reads "invalid slots
  // for intent QarnoTurnOn: area is empty".
  switch (kind_) {
    case Kind::UnknownIntent: return "unknown intent: " + intent_;
    case Kind::InvalidSlots: return "invalid slots for intent " + intent_ + ": " + message_;
    case Kind::Other: return message_;
  }
  return message_;
}

namespace types {

using qarno::common::utils::trim_white_space;

std::optional<std::string> parse_trimmed_string(const nlohmann::json& slots, std::string_view key) {
  if (!slots.is_object()) return std::nullopt;
  auto it = slots.find(key);
  if (it == slots.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> Intent::slot_str(std::string_view key) const { return parse_trimmed_string(slots, key); }

std::vector<std::string> Intent::slot_str_list(std::string_view key) const {
  std::vector<std::string> out;
  auto text = slot_str(key);
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    // Trace for "a, ,b,": the pieces are "a", "" (after trimming " "), "b", and a final "" once
    // rest is empty and find gives npos, so the result is ["a","b"].
    const auto comma = rest.find(',');
    std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace types
}  // namespace qarno::ai::intent
