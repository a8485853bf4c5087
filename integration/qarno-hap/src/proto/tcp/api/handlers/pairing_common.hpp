#pragma once
// What the three pairing endpoints (pair-setup, pair-verify, pairings)
// share: their step results and their reply. Each endpoint holds a copy of
// its bridge's context: the identity in its bridge configuration, the
// pairings in its storage, and the bus on which pairing changes are
// announced (the bridge's event loop keeps the advertisement in step).
//
// The pairing endpoints never fail at the HTTP level: every failure is a
// "200 OK" whose TLV8 body holds `State` and `Error`.

#include "integration/qarno-hap/src/accessory/context.hpp"
#include "integration/qarno-hap/src/codec/tlv.hpp"
#include "integration/qarno-hap/src/codec/http.hpp"
#include "integration/qarno-hap/src/types/pairing.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qarno::hap::proto::tcp::api::handlers {

using types::pairing::Pairing;
using types::pairing::Permissions;
using types::pairing::Uuid;

using accessory::BridgeContext;

// The bridge's device id as its accessory pairing id ("0A:1B:2C:3D:4E:5F").
std::string accessory_pairing_id(const BridgeContext& bridge);

// A failed step: the pairing error code and the state of the reply.
struct StepError {
  codec::tlv::Error code;
  std::uint8_t state;
};

using StepResult = tl::expected<std::vector<codec::tlv::Value>, StepError>;

inline tl::unexpected<StepError> fail(codec::tlv::Error code, std::uint8_t state) {
  return tl::unexpected(StepError{code, state});
}

// "200 OK", application/pairing+tlv8: the items, or `State` then `Error`.
codec::http::HttpResponse tlv_reply(StepResult result);

// The first byte of an item, or none when it is missing or empty.
std::optional<std::uint8_t> first_byte(const codec::tlv::TlvMap& items, std::uint8_t type);

// A controller's pairing identifier: UTF-8 text that reads as a UUID. Each
// refusal is logged (as the TLV8 conversions do) and answered `Unknown`.
tl::expected<Uuid, codec::tlv::Error> controller_uuid(ByteView identifier);

// Bytes as a debug list ("[1, 2, 3]") for log lines that show them.
std::string debug_bytes(ByteView bytes);

}  // namespace qarno::hap::proto::tcp::api::handlers
