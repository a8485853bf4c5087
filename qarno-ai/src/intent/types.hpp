#pragma once
// A named request of the voice assistant with its parameters (slots).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::ai::intent::types {

// The trimmed text of the slot `key` of `slots`: only a JSON string that is
// not empty once Unicode White_Space is trimmed from both ends counts. An
// absent slot, null, a number (never turned into text), a boolean, an array
// or an object gives nothing, and so does a `slots` value that is not an
// object.
std::optional<std::string> parse_trimmed_string(const nlohmann::json& slots, std::string_view key);

// Owned by value and moved into the handler that runs it.
struct Intent {
  std::string intent_type;                          // selects the handler, e.g. "QarnoTurnOn"
  nlohmann::json slots = nlohmann::json::object();  // slot name -> value, as the caller sent them

  // parse_trimmed_string of this intent's slots.
  std::optional<std::string> slot_str(std::string_view key) const;
  // The text slot_str gives, split at every ",", each piece trimmed, empty
  // pieces dropped; duplicates stay. A JSON array gives the empty list.
  std::vector<std::string> slot_str_list(std::string_view key) const;
};

}  // namespace qarno::ai::intent::types
