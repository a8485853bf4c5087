/*
 * Implements the row-backed bridge store and turns a bridge row into its running Config. Reads go
 * through list_pairings, which loads the row and parses its pairings JSON; count_pairings and
 * load_pairing build on it, so each call reads the row afresh. Writes go through edit_pairings,
 * which hands the repository one callback that parses the list, lets the caller's edit change it
 * and answers the new JSON with an optional status flag; a failure found inside the callback is
 * recorded and reported after the transaction. entity_to_config decodes the row's key pair, PIN,
 * MAC and host, and wipes the row's secret texts on every exit.
 */
#include "integration/qarno-hap/src/storage/db_storage.hpp"

#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>

namespace qarno::hap::storage::db_storage {
namespace {

constexpr std::string_view kLogTarget = "qarno_hap::storage::db_storage";

using db::repository::PairingsWrite;
using types::pairing::parse_pairings;
using types::pairing::pairings_to_json;

HapError storage_error(const RepositoryError& e) {
  // The `Storage` kind carries no cause; keep it in the log.
  QLOG_ERROR(kLogTarget, "bridge store error: {}", e.to_string());
  return HapError::storage();
}

// Clears a secret text the caller owns before it is released.
void wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes with writes the compiler is not meant to drop; clear then
  // only empties the text, and the buffer stays with the string.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Decodes 128 hex digits into 64 bytes: a 32-byte seed followed by the 32-byte public key that
// seed must yield. Both digits of a pair are checked before the pair is combined, and the length
// is checked only after decoding, so 126 valid digits give "found 63".
tl::expected<std::shared_ptr<const config::KeyPair>, HapError> decode_key_pair(const std::string& hex) {
  // Checked first so the pair loop below never reads past the end of the text.
  if (hex.size() % 2 != 0) return tl::unexpected(HapError::unknown(WrappedError::of("Odd number of digits")));
  crypto::SecretBytes bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::size_t j = 0; j < 2; ++j) {
      const char c = hex[2 * i + j];
      if (qarno::common::utils::hex_digit_value(c) < 0) {
        // The position, not the character: the text is a secret.
        return tl::unexpected(HapError::unknown(
            WrappedError::of("Invalid character at position " + std::to_string(2 * i + j))));
      }
    }
    // The first digit of a pair is the high nibble: 'a' then '3' gives 0xa3.
    bytes[i] = static_cast<std::uint8_t>(qarno::common::utils::hex_digit_value(hex[2 * i]) << 4 |
                                         qarno::common::utils::hex_digit_value(hex[2 * i + 1]));
  }
  if (bytes.size() != 64)
    return tl::unexpected(HapError::unknown(
        WrappedError::of("Ed25519 key pair must be 64 bytes, found " + std::to_string(bytes.size()))));
  // Only the first 32 bytes, the seed, make the key; its public half is derived from the seed and
  // compared with the stored half below.
  auto key = config::KeyPair::from_seed(ByteView(bytes.data(), 32));
  if (!key) return tl::unexpected(HapError::unknown(WrappedError::of(std::string(crypto::to_string(key.error())))));
  // A public half that is not the secret key's would make every pairing
  // fail later, at the controller; refuse the row now.
  if (!std::equal(key->public_key().begin(), key->public_key().end(), bytes.begin() + 32))
    return tl::unexpected(HapError::unknown(WrappedError::of("Ed25519 public key does not match the secret key")));
  return std::make_shared<const config::KeyPair>(std::move(*key));
}

}  // namespace

// Example: 3 and 5 give 1, 6 gives 0, and -1 gives 1 because its lowest bit is set.
std::uint8_t status_flag_of(std::int32_t stored) {
  switch (stored) {
    case 0:
    case 1:
    case 2:
    case 4: return static_cast<std::uint8_t>(stored);
    default: return static_cast<std::uint8_t>(stored & 1);
  }
}

// Besides success there are three outcomes: a repository failure becomes Storage, a missing row
// AccessoryNotFound, and pairings text that does not parse Json.
tl::expected<std::vector<Pairing>, HapError> DbStorage::list_pairings() {
  auto row = repository_.get_by_bridge_id(bridge_id_);
  if (!row) return tl::unexpected(storage_error(row.error()));
  if (!*row) return tl::unexpected(HapError::accessory_not_found());
  auto pairings = parse_pairings((*row)->pairings);
  if (!pairings) return tl::unexpected(HapError::json(WrappedError::of(pairings.error())));
  return std::move(*pairings);
}

// Reads and parses the whole list only to count it; any error of the read passes through
// unchanged.
tl::expected<std::uint64_t, HapError> DbStorage::count_pairings() {
  auto pairings = list_pairings();
  if (!pairings) return tl::unexpected(pairings.error());
  return pairings->size();
}

// Linear search over the freshly read list; the first pairing with the id wins.
tl::expected<Pairing, HapError> DbStorage::load_pairing(const Uuid& id) {
  auto pairings = list_pairings();
  if (!pairings) return tl::unexpected(pairings.error());
  auto it = std::find_if(pairings->begin(), pairings->end(), [&](const Pairing& p) { return p.id == id; });
  if (it == pairings->end()) return tl::unexpected(HapError::pairing_not_found());
  return *it;
}

tl::expected<void, HapError> DbStorage::edit_pairings(
    const std::function<PairingsWrite(std::vector<Pairing>& pairings)>& edit, bool adds) {
  // The callback cannot return a HapError itself, so it records one here and answers nullopt; it
  // is reported only after the repository's own errors.
  std::optional<HapError> failure;
  auto edited = repository_.edit_pairings(bridge_id_, [&](const Model& row) -> std::optional<PairingsWrite> {
    // Under the write lock: a clear that follows the stop waits for this
    // transaction, and one that went before it is seen through the token.
    if (adds && stopped_.is_cancelled()) {
      QLOG_WARN(kLogTarget, "pairing refused: bridge stopped");
      failure = HapError::storage();
      return std::nullopt;
    }
    auto pairings = parse_pairings(row.pairings);
    if (!pairings) {
      failure = HapError::json(WrappedError::of(pairings.error()));
      return std::nullopt;
    }
    return edit(*pairings);
  });
  // Order of checks: a repository failure outranks everything, then a missing row, then whatever
  // the callback recorded.
  if (!edited) return tl::unexpected(storage_error(edited.error()));
  if (!*edited) return tl::unexpected(HapError::accessory_not_found());
  if (failure) return tl::unexpected(*failure);
  return {};
}

tl::expected<void, HapError> DbStorage::upset_pairing(const Pairing& pairing) {
  QLOG_INFO(kLogTarget, "upset pairing: {}", pairing.debug_string());
  // Replacing in place keeps the controller's position in the stored order; a new id goes to the
  // end.
  return edit_pairings([&](std::vector<Pairing>& pairings) {
    auto it = std::find_if(pairings.begin(), pairings.end(), [&](const Pairing& p) { return p.id == pairing.id; });
    if (it != pairings.end()) {
      *it = pairing;
    } else {
      pairings.push_back(pairing);
    }
    // The 0 is the status flag written with the list, marking the bridge paired.
    return PairingsWrite{pairings_to_json(pairings), 0};
  }, /*adds=*/true);
}

tl::expected<void, HapError> DbStorage::delete_pairing(const Uuid& id) {
  return edit_pairings([&](std::vector<Pairing>& pairings) {
    // An unknown id removes nothing, and the list is still rewritten.
    std::erase_if(pairings, [&](const Pairing& p) { return p.id == id; });
    // The last removal writes an empty list with status flag 1; nullopt leaves the stored flag as
    // it is.
    if (pairings.empty()) return PairingsWrite{"[]", 1};
    return PairingsWrite{pairings_to_json(pairings), std::nullopt};
  }, /*adds=*/false);
}

tl::expected<Config, HapError> DbStorage::entity_to_config(Model row, std::uint16_t port) {
  // Reads the host from the process-wide configuration at the time of the call.
  return entity_to_config(std::move(row), port, qarno::common::config::cfg().hap.host);
}

tl::expected<Config, HapError> DbStorage::entity_to_config(Model row, std::uint16_t port,
                                                          const std::optional<std::string>& configured_host) {
  // The row is a by-value copy owned here; this guard's destructor clears its key-pair hex and PIN
  // text on every return, error paths included, after the values have been copied out.
  struct WipeSecrets {
    Model& row;
    ~WipeSecrets() {
      wipe(row.device_ed25519_keypair);
      wipe(row.pin_code);
    }
  } wipe_secrets{row};

  auto key_pair = decode_key_pair(row.device_ed25519_keypair);
  if (!key_pair) return tl::unexpected(key_pair.error());

  // With no configured host the server listens on all IPv4 interfaces; the log line only reports
  // that choice.
  boost::asio::ip::address host = boost::asio::ip::address_v4::any();
  if (!configured_host) {
    QLOG_INFO(kLogTarget, "HAP 获取本地接口 IP: {}", host.to_string());
  } else {
    boost::system::error_code ec;
    host = boost::asio::ip::make_address(*configured_host, ec);
    // A host that is not an IP address literal fails the whole build with ConfigError;
    // make_address does not resolve names.
    if (ec) return tl::unexpected(HapError::config_error());
  }

  auto pin = types::pin::Pin::from_str(row.pin_code);
  if (!pin) return tl::unexpected(pin.error());

  // The MAC text becomes the device id; unlike the secrets, it may be quoted in the error.
  auto device_id = config::parse_device_id(row.mac);
  if (!device_id)
    return tl::unexpected(HapError::parse_eui48(WrappedError::of("invalid MAC address: " +
                                                                 qarno::common::utils::debug_quoted(row.mac))));

  // The PIN is set in the initializer; every field not assigned below keeps Config's declared
  // default, such as protocol "1.1" and feature flag 0.
  Config c{.pin = *pin};
  c.host = host;
  c.port = port;
  c.name = row.name;
  c.device_id = *device_id;
  c.device_ed25519_keypair = std::move(*key_pair);
  // The setup hash is derived from the setup id and the MAC text exactly as stored.
  c.setup_hash = types::setup::compute_setup_hash(row.setup_id, row.mac);
  c.setup_id = row.setup_id;
  // A negative stored number is clamped to 0: -3 becomes 0.
  c.configuration_number =
      std::make_shared<std::atomic<std::uint64_t>>(static_cast<std::uint64_t>(std::max(row.configuration_number, 0)));
  // The state number is not stored; each build starts it at 1.
  c.state_number = std::make_shared<std::atomic<std::uint32_t>>(1);
  // Each call makes fresh cells, so only copies of this Config share them.
  c.status_flag = std::make_shared<std::atomic<std::uint8_t>>(status_flag_of(row.status_flag));
  c.category = db::types::bridge_category::hap_category_id(row.category);
  // The row's limit applies to Add Pairing; a negative number means none.
  if (row.max_peers && *row.max_peers >= 0) c.max_peers = static_cast<std::uint64_t>(*row.max_peers);
  return c;
}

}  // namespace qarno::hap::storage::db_storage
