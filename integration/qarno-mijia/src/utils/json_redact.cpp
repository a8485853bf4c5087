/*
 * Removes secret members from JSON before it is logged. is_secret_key picks the names, and
 * without_secrets rebuilds objects and arrays without them. body_for_log parses a body with
 * repeated keys keeping their last value, redacts it when it is an object or array, and cuts the
 * result with the shared truncation helper.
 */
#include "integration/qarno-mijia/src/utils/json_redact.hpp"

#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/utils/text.hpp"

namespace qarno::mijia::utils::json_redact {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_secret_key(std::string_view key) {
  // Only an exact mac_key matches here. Otherwise any five-byte window that lowers to token marks
  // the name as secret, e.g. refresh_TOKEN.
  if (key == "mac_key") return true;
  constexpr std::string_view kToken = "token";
  if (key.size() < kToken.size()) return false;
  for (std::size_t i = 0; i + kToken.size() <= key.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < kToken.size() && match; ++j) match = ascii_lower(key[i + j]) == kToken[j];
    if (match) return true;
  }
  return false;
}

Json without_secrets(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!is_secret_key(it.key())) out[it.key()] = without_secrets(it.value());
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(without_secrets(e));
    return out;
  }
  return v;
}

std::string body_for_log(std::string_view body, std::size_t max_bytes) {
  // Scalars and text that fails to parse are cut and logged as given.
  if (auto parsed = qarno::common::json_read::parse(body, qarno::common::json_read::kLastKeyWins);
      parsed && (parsed->is_object() || parsed->is_array()))
    return truncate_for_log(qarno::common::dump_compact(without_secrets(*parsed)), max_bytes);
  return truncate_for_log(body, max_bytes);
}

std::string truncate_for_log(std::string_view text, std::size_t max_bytes) {
  return qarno::common::utils::truncate_for_log(text, max_bytes);
}

}  // namespace qarno::mijia::utils::json_redact
