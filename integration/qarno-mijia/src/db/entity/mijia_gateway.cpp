/*
 * Converts the Mi Home gateway row's parts to and from text: the status and connection enums by
 * name, the token and local-gateway records as JSON, and the whole row as a redacted debug form.
 * The JSON readers parse with last-key-wins, and a record reader then pulls each named field.
 * Model::before_save stamps one timestamp before a write. validate_cloud_server checks the region
 * code apart from any decoding.
 */
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"

#include "qarno-common/src/utils/text.hpp"
#include "qarno-repository/src/db.hpp"

#include <algorithm>

namespace qarno::mijia::db::entity::mijia_gateway {
namespace {

namespace jr = qarno::common::json_read;
using qarno::common::utils::debug_quoted;

// Option form shared by the debug strings: a present value prints as Some("...") through
// debug_quoted, an absent one as None.
std::string opt_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : std::string("None");
}

// RFC 3339 with "Z" instead of "+00:00".
std::string zulu(UtcTime t) {
  // A text ending in "+00:00" loses those six characters and gains "Z"; any other ending is
  // returned as to_rfc3339 gave it.
  std::string s = qarno::common::time::to_rfc3339(t);
  constexpr std::string_view kZero = "+00:00";
  if (s.ends_with(kZero)) s.replace(s.size() - kZero.size(), kZero.size(), "Z");
  return s;
}

// Two steps: a non-string fails with as_string's error, and a string that does not parse fails
// with the parser's message plus what was expected.
Decoded<UtcTime> as_rfc3339(const Json& v) {
  auto s = jr::as_string(v);
  if (!s) return tl::unexpected(s.error());
  auto t = qarno::common::time::parse_rfc3339(*s);
  if (!t) return tl::unexpected(jr::DecodeError("invalid value: " + t.error() + ", expected an RFC 3339 date-time"));
  return *t;
}

template <class T>
Decoded<T> from_text(std::string_view text) {
  // kLastKeyWins: with {"port":1,"port":2} the record sees 2. A parse failure keeps only its
  // message; any parsed JSON goes on to T::from_json.
  auto j = jr::parse(text, jr::kLastKeyWins);
  if (!j) return tl::unexpected(jr::DecodeError(std::move(j.error().message)));
  return T::from_json(*j);
}

}  // namespace

tl::expected<void, std::string> validate_cloud_server(std::string_view cloud_server) {
  // "cn" passes; "", "CN", "eu-1" and a nine-character code all fail, since the test covers
  // emptiness, length and each byte.
  const bool ok = !cloud_server.empty() && cloud_server.size() <= 8 &&
                  std::all_of(cloud_server.begin(), cloud_server.end(),
                              [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  if (!ok) return tl::unexpected(std::string("invalid `cloud_server`: expected a region code of 1 to 8 lower-case letters or digits"));
  return {};
}

std::string_view to_text(GatewayStatus s) {
  switch (s) {
    case GatewayStatus::Init: return "Init";
    case GatewayStatus::Load: return "Load";
    case GatewayStatus::Success: return "Success";
    case GatewayStatus::Expired: return "Expired";
  }
  // Reached only by a value outside the four enumerators, which then prints as Init.
  return "Init";
}

std::string_view to_text(ConnectType c) {
  switch (c) {
    case ConnectType::Cloud: return "Cloud";
    case ConnectType::Local: return "Local";
    case ConnectType::Auto: return "Auto";
  }
  return "Cloud";
}

tl::expected<GatewayStatus, std::string> parse_gateway_status(std::string_view text) {
  // Matches against to_text of each enumerator, so the accepted texts are exactly the ones to_text
  // writes, and the two stay in step.
  for (auto s : {GatewayStatus::Init, GatewayStatus::Load, GatewayStatus::Success, GatewayStatus::Expired})
    if (to_text(s) == text) return s;
  return tl::unexpected("unexpected value for GatewayStatus enum: " + std::string(text));
}

tl::expected<ConnectType, std::string> parse_connect_type(std::string_view text) {
  for (auto c : {ConnectType::Cloud, ConnectType::Local, ConnectType::Auto})
    if (to_text(c) == text) return c;
  return tl::unexpected("unexpected value for ConnectType enum: " + std::string(text));
}

Json TokenConfig::to_json() const {
  Json j = Json::object();
  j["access_token"] = access_token;
  j["refresh_token"] = refresh_token;
  // The expiry is written in the "Z" form, which as_rfc3339 reads back.
  j["expires_date"] = zulu(expires_date);
  return j;
}

std::string TokenConfig::to_json_text() const { return qarno::common::dump_compact(to_json()); }

Decoded<TokenConfig> TokenConfig::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "TokenConfig");
  if (!r) return tl::unexpected(r.error());
  TokenConfig t;
  // Each field is read by key through the reader; finish then builds the Decoded result from the
  // record and the reader's state.
  t.access_token = r->required("access_token", jr::as_string);
  t.refresh_token = r->required("refresh_token", jr::as_string);
  t.expires_date = r->required("expires_date", as_rfc3339);
  return r->finish(std::move(t));
}

Decoded<TokenConfig> TokenConfig::from_json_text(std::string_view text) {
  // The parser's and the record reader's texts quote what they could not
  // read, which here could be a token: fixed texts for those two.
  auto j = jr::parse(text, jr::kLastKeyWins);
  if (!j) return tl::unexpected(jr::DecodeError("token record is not JSON"));
  // A valid JSON array or string stops here, before RecordReader::open could put its content into
  // an error text.
  if (!j->is_object()) return tl::unexpected(jr::DecodeError("token record is not a JSON object"));
  return TokenConfig::from_json(*j);
}

std::string TokenConfig::debug_string() const {
  return "TokenConfig { access_token: \"<redacted>\", refresh_token: \"<redacted>\", expires_date: " +
         zulu(expires_date) + " }";
}

Json LocalInfo::to_json() const {
  Json j = Json::object();
  j["did"] = did;
  j["host"] = host;
  j["fullname"] = fullname;
  j["group_id"] = group_id;
  j["port"] = port;
  j["suite_mqtt"] = suite_mqtt;
  j["role"] = role;
  return j;
}

std::string LocalInfo::to_json_text() const { return qarno::common::dump_compact(to_json()); }

Decoded<LocalInfo> LocalInfo::from_json(const Json& v) {
  auto r = jr::RecordReader::open(v, "LocalInfo");
  if (!r) return tl::unexpected(r.error());
  LocalInfo l;
  l.did = r->required("did", jr::as_string);
  l.host = r->required("host", jr::as_string);
  l.fullname = r->required("fullname", jr::as_string);
  l.group_id = r->required("group_id", jr::as_string);
  l.port = r->required("port", jr::as_u16);
  l.suite_mqtt = r->required("suite_mqtt", jr::as_bool);
  l.role = r->required("role", jr::as_u8);
  return r->finish(std::move(l));
}

Decoded<LocalInfo> LocalInfo::from_json_text(std::string_view text) { return from_text<LocalInfo>(text); }

std::string LocalInfo::debug_string() const {
  // role goes through std::to_string, so the 8-bit value prints as a number rather than as a
  // character.
  return "LocalInfo { did: " + debug_quoted(did) + ", host: " + debug_quoted(host) + ", fullname: " +
         debug_quoted(fullname) + ", group_id: " + debug_quoted(group_id) + ", port: " + std::to_string(port) +
         ", suite_mqtt: " + (suite_mqtt ? "true" : "false") + ", role: " + std::to_string(role) + " }";
}

// Rvalue-qualified: call it on a moved model, which it changes and then returns by move, so the
// caller keeps the returned model and not the moved-from one.
Model Model::before_save(bool insert, UtcTime now) && {
  if (insert) {
    created_at = now;
  } else {
    updated_at = now;
  }
  return std::move(*this);
}

std::string Model::debug_string() const {
  // token_info goes through TokenConfig::debug_string, so its tokens stay redacted. The two row
  // timestamps use to_rfc3339 as is and keep "+00:00", while the token's expiry shows "Z".
  return "Model { virtual_did: " + debug_quoted(virtual_did) + ", uid: " + std::to_string(uid) +
         ", memo: " + opt_debug(memo) + ", nickname: " + opt_debug(nickname) +
         ", token_info: " + (token_info ? "Some(" + token_info->debug_string() + ")" : std::string("None")) +
         ", status: " + std::string(to_text(status)) + ", disabled: " + (disabled ? "true" : "false") +
         ", connect_type: " + std::string(to_text(connect_type)) + ", uuid: " + debug_quoted(uuid) +
         ", local_info: " + (local_info ? "Some(" + local_info->debug_string() + ")" : std::string("None")) +
         ", cloud_server: " + debug_quoted(cloud_server) + ", state: " + debug_quoted(state) +
         ", created_at: " + qarno::common::time::to_rfc3339(created_at) +
         ", updated_at: " + qarno::common::time::to_rfc3339(updated_at) + " }";
}

}  // namespace qarno::mijia::db::entity::mijia_gateway
