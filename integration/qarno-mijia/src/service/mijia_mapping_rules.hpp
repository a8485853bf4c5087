#pragma once
// Mapping rules from the makers' management server: the reference set is
// fetched ("<management_server_host>/api/v1/mapping-rules/sync") and merged
// into mijia_mapping_rule by temp_id: a rule not stored yet is inserted, a
// stored rule (the highest version of that temp_id) that differs is
// overwritten, nothing is deleted.

#include "integration/qarno-mijia/src/db/entity/mijia_mapping_rule.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-core/src/http/client/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::service::mijia_mapping_rules {

// What one sync did to the stored rules.
struct SyncRemoteMappingResult {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;

  friend bool operator==(const SyncRemoteMappingResult&, const SyncRemoteMappingResult&) = default;
};
// {"inserted":..,"updated":..} (the reply of the sync route).
void to_json(qarno::common::OrderedJson& j, const SyncRemoteMappingResult& v);

// One rule as the management server sends it: an object with the seven keys
// (others ignored), or an array of the seven values in this order.
struct RemoteMappingRuleRow {
  std::int64_t temp_id = 0;
  std::string rule_context;
  std::string memo;
  std::int32_t version = 0;
  std::string mapping_method;
  std::string mapping_type;
  bool disabled = false;

  static qarno::common::json_read::Decoded<RemoteMappingRuleRow> decode(const qarno::common::Json& v);
};

struct RemoteMappingSyncResponse {
  std::vector<RemoteMappingRuleRow> rules;

  static qarno::common::json_read::Decoded<RemoteMappingSyncResponse> decode(const qarno::common::Json& v);
};

// True when any of the seven values differs (texts byte for byte); the rule
// id and the times do not count.
bool remote_row_differs_from_local(const db::entity::mijia_mapping_rule::Model& stored,
                                   const RemoteMappingRuleRow& remote);

// "<base trimmed, trailing slashes removed>/api/v1/mapping-rules/sync".
std::string mapping_sync_url(std::string_view management_server_host);

// The whole request time-out of one sync.
inline constexpr std::chrono::seconds kSyncTimeout{120};

struct MappingSyncSettings {
  std::string management_server_host;
  // Sent as "Bearer <trimmed token>" when not blank; never logged.
  std::optional<std::string> mapping_sync_token;
  // For the run's own HTTP client; its time-out is the sync's (tests shorten
  // it and add their CA).
  core::http::client::ClientOptions client_options = [] {
    core::http::client::ClientOptions o;
    o.timeout = kSyncTimeout;
    return o;
  }();
};

// One sync into `repositories`: a new HTTP client, one GET, then the rows one
// after the other (no transaction: a failure ends the run and keeps what the
// rows before it wrote). Failures: `HttpClientError` (no client), `HttpError`
// (no answer), `ApiError` (status not 2xx: "管理端同步接口失败 HTTP <status>:
// <500 characters of the body>"), `JsonParseError` ("解析管理端响应: <reader's
// text> — <200 characters of the body>"), and the store's errors, which are
// logged. A plain-http base to a host other than the loopback is warned of
// once per process.
boost::asio::awaitable<tl::expected<SyncRemoteMappingResult, MIoTError>> sync_remote_mapping_rules(
    db::MijiaRepository repositories, MappingSyncSettings settings);

}  // namespace qarno::mijia::service::mijia_mapping_rules
