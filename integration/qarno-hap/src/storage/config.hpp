#pragma once
// The identity and advertisement settings of one running bridge: what
// controllers see of it (device id, key pair, setup code, name, category)
// and the numbers of its `_hap._tcp` TXT record.
//
// A `Config` is built once when its bridge starts (DbStorage::entity_to_config)
// and is then shared read-only. The configuration number, state number and
// status flag are shared atomic cells: every holder of the bridge's
// configuration (or a copy of it) sees a change at once.

#include "integration/qarno-hap/src/crypto/ed25519.hpp"
#include "integration/qarno-hap/src/types/pin.hpp"
#include "integration/qarno-hap/src/types/setup.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qarno::hap::storage::config {

using types::setup::DeviceId;
using KeyPair = crypto::Ed25519KeyPair;

struct Config {
  boost::asio::ip::address host = boost::asio::ip::address_v4::any();  // where the HAP server listens
  std::uint16_t port = 32000;
  std::string name = "Accessory";  // TXT "md"
  types::pin::Pin pin;                    // a secret: never logged
  DeviceId device_id{};            // TXT "id"
  // Shared, never copied; OpenSSL wipes the secret half when the last holder
  // drops it.
  std::shared_ptr<const KeyPair> device_ed25519_keypair{};
  std::shared_ptr<std::atomic<std::uint64_t>> configuration_number{};  // TXT "c#"
  std::shared_ptr<std::atomic<std::uint32_t>> state_number{};        // TXT "s#"
  std::string protocol_version = "1.1";                              // TXT "pv"
  std::uint8_t feature_flag = 0;                                     // TXT "ff"
  // TXT "sf": 1 not paired, 0 paired (a BonjourStatusFlag value). Shared so
  // that the bridge's pairing events keep every later advertisement true.
  std::shared_ptr<std::atomic<std::uint8_t>> status_flag{};
  std::uint8_t category = 1;  // HAP accessory category identifier, TXT "ci"
  std::string setup_id{};     // 4 characters
  std::string setup_hash{};   // TXT "sh"
  // The most pairings Add Pairing accepts; none: no limit.
  std::optional<std::uint64_t> max_peers{};

  // The defaults: host 0.0.0.0, port 32000, name "Accessory", numbers 1,
  // status flag 1, category 1, protocol "1.1"; and a fresh identity drawn
  // from `fill` (the OS CSPRNG by default): device id, Ed25519 key pair and
  // setup code. There is no built-in setup code.
  static Config make_default(const types::setup::RandomFill& fill = types::setup::os_random_fill);

  // The nine TXT entries, made fresh from the shared cells on each call.
  // "c#" is at least 1: HomeKit treats 0 as no configuration.
  std::map<std::string, std::string> txt_record_map() const;
  // The same with "sf" set to `status_flag`; the shared flag is not changed.
  std::map<std::string, std::string> txt_record_map_with_status_flag(std::uint8_t status_flag) const;

  // "0A:1B:2C:3D:4E:5F".
  std::string device_id_text() const;

  // A copy sharing the key pair and the three cells.
  Config clone() const { return *this; }

  // The fields, with the setup code and the key pair's secret half left out.
  std::string debug_string() const;
};

// Six upper-case hex pairs joined by ':'.
std::string format_device_id(const DeviceId& id);
// Reads six hex pairs (either case) joined by ':' or '-' (one separator kind
// throughout), as a MAC address is written. None otherwise.
std::optional<DeviceId> parse_device_id(std::string_view text);

}  // namespace qarno::hap::storage::config
