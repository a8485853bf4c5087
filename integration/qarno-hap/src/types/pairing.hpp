#pragma once
// One paired controller as a bridge keeps it: its pairing identifier, its
// permissions and its long-term Ed25519 public key. A bridge's pairings are
// stored as a JSON array in `hap_bridge.pairings`.

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::hap::types::pairing {

using Uuid = boost::uuids::uuid;

// The values of the HAP Permissions item.
enum class Permissions : std::uint8_t { User = 0x00, Admin = 0x01 };

// "User" or "Admin".
std::string_view debug_name(Permissions p);
// JSON text form: "0x00" or "0x01".
std::string_view json_text(Permissions p);
// Reads "0x00" or "0x01"; any other text is an unknown-variant error.
tl::expected<Permissions, std::string> parse_permissions(std::string_view text);

struct Pairing {
  Uuid id{};
  Permissions permissions = Permissions::User;
  std::array<std::uint8_t, 32> public_key{};

  // Pairing { id: <uuid>, permissions: Admin, public_key: "<64 hex digits>" }
  std::string debug_string() const;

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

// A UUID text: hyphenated (36 characters), simple (32 hex digits), braced or
// with a "urn:uuid:" prefix; hex digits of either case. None otherwise.
std::optional<Uuid> parse_uuid(std::string_view text);
// Hyphenated lower case, 36 characters.
std::string uuid_text(const Uuid& id);

// The JSON object {"id", "permissions", "public_key"} (keys in that order,
// which is also their byte order).
nlohmann::json to_json_value(const Pairing& pairing);
// Reads the object form: the three keys are required, other keys are
// ignored; "public_key" must be 64 hex digits (32 bytes).
tl::expected<Pairing, std::string> from_json_value(const nlohmann::json& value);

// The stored list: a JSON array of pairing objects (duplicate keys refused).
tl::expected<std::vector<Pairing>, std::string> parse_pairings(std::string_view text);
// Compact JSON, elements in list order; "[]" for none.
std::string pairings_to_json(const std::vector<Pairing>& pairings);

}  // namespace qarno::hap::types::pairing
