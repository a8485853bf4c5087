/*
 * Converts pairing records to and from the JSON array text that stores them. Reading goes
 * parse_pairings, then from_json_value for each element, which fetches three string members and
 * decodes them with parse_uuid, parse_permissions and read_hex. Writing goes the reverse way,
 * through uuid_text, json_text and hex, and ends in one compact dump. The functions keep no state,
 * and the first bad element fails the whole read.
 */
#include "integration/qarno-hap/src/types/pairing.hpp"

#include "qarno-common/src/json.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/utils/text.hpp"

namespace qarno::hap::types::pairing {
namespace {

using qarno::common::utils::hex_digit_value;

// Lower-case digits, so every hex field and UUID written here comes out lower case.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Each byte becomes two characters, high nibble first; for example, 0xA7 gives "a7".
std::string hex(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0xF]);
  }
  return out;
}

// Reads exactly 2 * out.size() hex digits.
bool read_hex(std::string_view text, std::uint8_t* out, std::size_t n) {
  // The length is checked before the loop, so text[2 * i + 1] always stays inside the string.
  if (text.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example, "7f" gives 7 << 4 | 15 = 127. A negative digit value was already rejected
    // above, so the shift only sees 0 to 15.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Tells a missing key apart from a non-string value, and names the key in backquotes in either
// message.
tl::expected<std::string, std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return tl::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return tl::unexpected("invalid type for `" + std::string(key) + "`, expected a string");
  return it->get<std::string>();
}

}  // namespace

// Any value but Admin maps to the User forms.
std::string_view debug_name(Permissions p) { return p == Permissions::Admin ? "Admin" : "User"; }
std::string_view json_text(Permissions p) { return p == Permissions::Admin ? "0x01" : "0x00"; }

// The match is exact and case-sensitive, so "0X01", "1" or " 0x01" all give the unknown-variant
// error.
tl::expected<Permissions, std::string> parse_permissions(std::string_view text) {
  if (text == "0x00") return Permissions::User;
  if (text == "0x01") return Permissions::Admin;
  return tl::unexpected("unknown variant `" + qarno::common::utils::lossy_utf8(text) +
                        "`, expected `0x00` or `0x01`");
}

std::string Pairing::debug_string() const {
  return "Pairing { id: " + uuid_text(id) + ", permissions: " + std::string(debug_name(permissions)) +
         ", public_key: \"" + hex(public_key.data(), public_key.size()) + "\" }";
}

// The "urn:uuid:" prefix is matched case-sensitively and tried first. Braces are stripped only
// when the whole text is exactly 38 characters. What is left must then be 36 or 32 characters.
std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Dashes must sit at positions 8, 13, 18 and 23 and nowhere else. A missing or extra dash
      // returns none.
      const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_position != (text[i] == '-')) return std::nullopt;
      if (!dash_position) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    // The 32-character form is taken as it is; read_hex below rejects any non-hex character in it.
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  Uuid id{};
  // Either path leaves exactly 32 characters, which read_hex needs for 16 bytes.
  if (!read_hex(digits, id.data, 16)) return std::nullopt;
  return id;
}

std::string uuid_text(const Uuid& id) {
  const std::string h = hex(id.data, 16);
  // Splits the 32 digits 8-4-4-4-12; for example, positions 0-7, 8-11, 12-15, 16-19 and 20-31.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

nlohmann::json to_json_value(const Pairing& pairing) {
  return nlohmann::json{{"id", uuid_text(pairing.id)},
                        {"permissions", json_text(pairing.permissions)},
                        {"public_key", hex(pairing.public_key.data(), pairing.public_key.size())}};
}

tl::expected<Pairing, std::string> from_json_value(const nlohmann::json& value) {
  // All three members are fetched before any is decoded. The error therefore names the first
  // missing or non-string field, in the order id, permissions, public_key.
  if (!value.is_object()) return tl::unexpected(std::string("invalid type, expected a pairing object"));
  auto id = string_member(value, "id");
  if (!id) return tl::unexpected(id.error());
  auto permissions = string_member(value, "permissions");
  if (!permissions) return tl::unexpected(permissions.error());
  auto public_key = string_member(value, "public_key");
  if (!public_key) return tl::unexpected(public_key.error());

  Pairing pairing;
  auto uuid = parse_uuid(*id);
  if (!uuid) return tl::unexpected(std::string("invalid UUID in `id`"));
  pairing.id = *uuid;
  auto perms = parse_permissions(*permissions);
  if (!perms) return tl::unexpected(perms.error());
  pairing.permissions = *perms;
  // read_hex insists on exactly 64 digits here, so 62 or 66 digits fail just as a non-hex
  // character does.
  if (!read_hex(*public_key, pairing.public_key.data(), pairing.public_key.size()))
    return tl::unexpected(std::string("`public_key` is not 32 bytes of hex"));
  return pairing;
}

tl::expected<std::vector<Pairing>, std::string> parse_pairings(std::string_view text) {
  auto parsed = qarno::common::json_read::parse(text);
  // The parser's own message is passed on unchanged.
  if (!parsed) return tl::unexpected(std::move(parsed.error().message));
  if (!parsed->is_array()) return tl::unexpected(std::string("invalid type, expected an array of pairings"));
  std::vector<Pairing> out;
  out.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto pairing = from_json_value(element);
    // One bad element fails the whole list; no partial vector is returned.
    if (!pairing) return tl::unexpected(pairing.error());
    out.push_back(*pairing);
  }
  return out;
}

std::string pairings_to_json(const std::vector<Pairing>& pairings) {
  // Starting from an explicit empty array makes an empty list dump as "[]" rather than null.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& p : pairings) array.push_back(to_json_value(p));
  return qarno::common::dump_compact(array);
}

}  // namespace qarno::hap::types::pairing
