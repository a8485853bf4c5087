#pragma once
// What the three pairing endpoints (pair-setup, pair-verify, pairings)
// share: the bridge objects they use, their step results and their reply.
//
// The pairing endpoints never fail at the HTTP level: every failure is a
// "200 OK" whose TLV8 body holds `State` and `Error`.

#include "integration/qarno-hap/src/codec/tlv.hpp"
#include "integration/qarno-hap/src/proto/tcp/http.hpp"
#include "integration/qarno-hap/src/storage/storage.hpp"
#include "integration/qarno-hap/src/types/config.hpp"
#include "integration/qarno-hap/src/types/pairing.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qarno::hap::proto::tcp::api::handlers {

using types::pairing::Pairing;
using types::pairing::Permissions;
using types::pairing::Uuid;

// The bridge as the pairing endpoints see it: its identity, where its
// pairings live, and where pairing changes are announced.
struct BridgeLink {
  std::shared_ptr<const types::config::Config> config;
  std::shared_ptr<storage::Storage> storage;
  std::function<void(const Pairing&)> pairing_created;
  std::function<void(const Uuid& id, std::uint64_t pairings_remaining)> pairing_removed;
};

// A failed step: the pairing error code and the state of the reply.
struct StepError {
  codec::tlv::Error code;
  std::uint8_t state;
};

using StepResult = tl::expected<std::vector<codec::tlv::Value>, StepError>;

// "200 OK", application/pairing+tlv8: the items, or `State` then `Error`.
http::HttpResponse tlv_reply(StepResult result);

// The first byte of an item, or none when it is missing or empty.
std::optional<std::uint8_t> first_byte(const codec::tlv::TlvMap& items, std::uint8_t type);

// A controller's pairing identifier: UTF-8 text that reads as a UUID. Each
// refusal is logged (as the TLV8 conversions do) and answered `Unknown`.
tl::expected<Uuid, codec::tlv::Error> controller_uuid(ByteView identifier);

// Bytes as a debug list ("[1, 2, 3]") for log lines that show them.
std::string debug_bytes(ByteView bytes);

}  // namespace qarno::hap::proto::tcp::api::handlers
