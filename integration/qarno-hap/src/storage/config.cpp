/*
 * Formats and parses the six-byte device id, builds a fresh random configuration, and renders a
 * Config as its advertised TXT record or as a debug line. The configuration number, state number
 * and status flag are shared atomics, read here with acquire loads. A null one reads as 1 in the
 * TXT record and as 0 in the debug line. make_default draws the PIN, the device id and the
 * signing-key seed from one fill and starts each of the three counters at 1.
 */
#include "integration/qarno-hap/src/storage/config.hpp"

#include "qarno-common/src/process.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

#include <array>

namespace qarno::hap::storage::config {
namespace {

// A missing or zero configuration number is advertised as 1, e.g. a stored 0 gives "1" and 7 gives
// "7".
std::uint64_t advertised_configuration_number(const Config& c) {
  const std::uint64_t n = c.configuration_number ? c.configuration_number->load(std::memory_order_acquire) : 1;
  return n == 0 ? 1 : n;
}

}  // namespace

std::string format_device_id(const DeviceId& id) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", id[0], id[1], id[2], id[3], id[4], id[5]);
}

std::optional<DeviceId> parse_device_id(std::string_view text) {
  // Only the 17-character form is accepted: six two-digit hex pairs joined by five separators,
  // e.g. "0A:1B:2C:3D:4E:5F" gives {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}.
  if (text.size() != 17) return std::nullopt;
  // The character at index 2 fixes the separator, and those at 5, 8, 11 and 14 must match it, so a
  // text mixing ':' and '-' is rejected.
  const char separator = text[2];
  if (separator != ':' && separator != '-') return std::nullopt;
  DeviceId id{};
  for (std::size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[3 * i - 1] != separator) return std::nullopt;
    const int hi = qarno::common::utils::hex_digit_value(text[3 * i]);
    const int lo = qarno::common::utils::hex_digit_value(text[3 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit shifted by four, joined with the low digit: '4' and 'F' give 0x4F.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

Config Config::make_default(const types::setup::RandomFill& fill) {
  Config c{.pin = types::pin::Pin::random(fill)};
  c.device_id = types::setup::rand_mac_addr(fill);
  crypto::SecretArray<32> seed;
  fill(seed.span());
  auto key = KeyPair::from_seed(seed.span());
  // A 32-byte seed is always a valid Ed25519 secret key; only the crypto
  // library itself can fail here.
  if (!key) qarno::common::stop_process("Ed25519 key generation failed");
  c.device_ed25519_keypair = std::make_shared<const KeyPair>(std::move(*key));
  c.configuration_number = std::make_shared<std::atomic<std::uint64_t>>(1);
  c.state_number = std::make_shared<std::atomic<std::uint32_t>>(1);
  c.status_flag = std::make_shared<std::atomic<std::uint8_t>>(1);
  return c;
}

std::map<std::string, std::string> Config::txt_record_map() const {
  // A missing status flag is advertised as 1.
  return txt_record_map_with_status_flag(status_flag ? status_flag->load(std::memory_order_acquire) : 1);
}

std::map<std::string, std::string> Config::txt_record_map_with_status_flag(std::uint8_t flag) const {
  // All nine keys are always present; a null state number is advertised as 1.
  const std::uint32_t state = state_number ? state_number->load(std::memory_order_acquire) : 1;
  return {
      {"c#", std::to_string(advertised_configuration_number(*this))},
      {"ff", std::to_string(feature_flag)},
      {"id", device_id_text()},
      {"md", name},
      {"pv", protocol_version},
      {"s#", std::to_string(state)},
      {"sf", std::to_string(flag)},
      {"sh", setup_hash},
      {"ci", std::to_string(category)},
  };
}

std::string Config::device_id_text() const { return format_device_id(device_id); }

std::string Config::debug_string() const {
  using qarno::common::utils::debug_quoted;
  std::string public_key;
  if (device_ed25519_keypair) {
    // Lower-case hex with no separators, unlike the upper-case colon form of the device id.
    for (auto b : device_ed25519_keypair->public_key()) public_key += fmt::format("{:02x}", b);
  }
  // The PIN is never printed, and null counters show as 0 here although the TXT record shows them
  // as 1.
  return fmt::format(
      "Config {{ host: {}, port: {}, name: {}, pin: <redacted>, device_id: {}, device_ed25519_keypair: "
      "{{ public: {} }}, configuration_number: {}, state_number: {}, protocol_version: {}, feature_flag: {}, "
      "status_flag: {}, category: {}, setup_id: {}, setup_hash: {}, max_peers: {} }}",
      host.to_string(), port, debug_quoted(name), device_id_text(), public_key,
      configuration_number ? configuration_number->load(std::memory_order_acquire) : 0,
      state_number ? state_number->load(std::memory_order_acquire) : 0, debug_quoted(protocol_version),
      feature_flag, status_flag ? status_flag->load(std::memory_order_acquire) : 0, category,
      debug_quoted(setup_id), debug_quoted(setup_hash), max_peers ? fmt::format("Some({})", *max_peers) : "None");
}

}  // namespace qarno::hap::storage::config
