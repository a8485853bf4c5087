/*
 * Formats a bridge record for logs. Every field is printed except the setup code and the key pair,
 * which appear as "<redacted>". Strings are quoted by `debug_quoted`, and times are shown as RFC
 * 3339.
 */
#include "integration/qarno-hap/src/db/entity/hap_bridge.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>

namespace qarno::hap::db::entity::hap_bridge {

std::string Model::debug_string() const {
  using qarno::common::utils::debug_quoted;
  // Doubled braces are literal braces in fmt. `max_peers` prints as Some(n) or None, so 8 gives
  // "Some(8)".
  return fmt::format(
      "Model {{ bridge_id: {}, pin_code: <redacted>, port: {}, category: {}, name: {}, mac: {}, setup_id: {}, "
      "disabled: {}, pairings: {}, device_ed25519_keypair: <redacted>, configuration_number: {}, status_flag: {}, "
      "max_peers: {}, create_at: {}, update_at: {} }}",
      bridge_id, port, types::bridge_category::name(category), debug_quoted(name), debug_quoted(mac),
      debug_quoted(setup_id), disabled, debug_quoted(pairings), configuration_number, status_flag,
      max_peers ? fmt::format("Some({})", *max_peers) : std::string("None"),
      qarno::common::time::to_rfc3339(create_at), qarno::common::time::to_rfc3339(update_at));
}

}  // namespace qarno::hap::db::entity::hap_bridge
