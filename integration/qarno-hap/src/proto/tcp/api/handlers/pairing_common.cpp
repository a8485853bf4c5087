/*
 * Helpers shared by the pairing handlers. They turn a step's result into the always-200 TLV8
 * reply, read single bytes out of decoded TLV items, read a controller's identifier as a UUID, and
 * format bytes for logs. Each helper keeps no state and is called once per request.
 */
#include "integration/qarno-hap/src/proto/tcp/api/handlers/pairing_common.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qarno::hap::proto::tcp::api::handlers {

namespace tlv = codec::tlv;

// A successful step's items go out as they are. A failed step becomes exactly two items, State
// then Error, both taken from its StepError.
codec::http::HttpResponse tlv_reply(StepResult result) {
  std::vector<tlv::Value> items;
  if (result) {
    items = std::move(*result);
  } else {
    items.push_back(tlv::Value::state(result.error().state));
    items.push_back(tlv::Value::error(result.error().code));
  }
  return codec::http::response(codec::http::HttpStatusCode::Ok, tlv::encode(std::move(items)), false);
}

std::optional<std::uint8_t> first_byte(const tlv::TlvMap& items, std::uint8_t type) {
  const Bytes* value = items.get(type);
  // An item that is present but has zero bytes counts as missing, so callers cannot tell an absent
  // item from an empty one.
  if (value == nullptr || value->empty()) return std::nullopt;
  return value->front();
}

// There are two checks in order: UTF-8 first, then UUID syntax. Each failure carries its own debug
// text inside an Unknown error.
tl::expected<Uuid, tlv::Error> controller_uuid(ByteView identifier) {
  const std::string_view text = as_text(identifier);
  if (!qarno::common::utils::is_valid_utf8(text)) {
    return tl::unexpected(tlv::unknown_error("Utf8Error { identifier: " + debug_bytes(identifier) + " }"));
  }
  auto uuid = types::pairing::parse_uuid(text);
  if (!uuid) {
    return tl::unexpected(tlv::unknown_error("Uuid(Error { text: " + qarno::common::utils::debug_quoted(text) + " })"));
  }
  return *uuid;
}

std::string accessory_pairing_id(const BridgeContext& bridge) {
  return storage::config::format_device_id(bridge.bridge_config->device_id);
}

std::string debug_bytes(ByteView bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

}  // namespace qarno::hap::proto::tcp::api::handlers
