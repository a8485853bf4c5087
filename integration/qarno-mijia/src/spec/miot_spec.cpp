/*
 * Fetches MIoT specification instances and the manufacturer table over HTTPS through a file cache,
 * and looks up a URN's device mapping rule in the database. Both fetchers take one path:
 * load_cached_raw reads the cache file, and a fresh entry is decoded and returned. Otherwise
 * download does a GET, the body is decoded, its status is checked, and only then does
 * save_cached_raw write it with expire_at = now + kCacheLifetimeSeconds. now() uses the injected
 * clock when one is given, so expiry can be moved without waiting. The mapping lookup tries a rule
 * keyed by the URN's model part before one keyed by its short type.
 */
#include "integration/qarno-mijia/src/spec/miot_spec.hpp"

#include "integration/qarno-mijia/src/cloud/http_utils.hpp"
#include "integration/qarno-mijia/src/db/repository/mijia_mapping_rule_repository.hpp"
#include "integration/qarno-mijia/src/utils/json_redact.hpp"
#include "qarno-common/src/json_read.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <cctype>
#include <chrono>
#include <memory>

namespace qarno::mijia::spec {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::spec";

namespace jr = qarno::common::json_read;
using qarno::common::utils::debug_quoted;

// Any status from 200 through 299 counts as success; 199 or 304 do not.
bool is_2xx(unsigned status) { return status >= 200 && status < 300; }

// A query value: the URN's own characters as they are, everything else
// percent-encoded so that it cannot end the value or add parameters.
std::string query_value(std::string_view text) {
  // Each byte outside the kept set becomes "%" and two uppercase hex digits, high nibble first. A
  // space (0x20) becomes "%20" and "&" (0x26) becomes "%26"; ":" is kept, so the URN's separators
  // reach the server unchanged.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The cast to unsigned char keeps the argument to std::isalnum within its defined range for
    // bytes at or above 0x80.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The body is shortened by truncate_for_log with a limit of 256 before it goes into the message,
// so a large error page does not fill the error text.
MIoTError refused_status(unsigned status, const std::string& body) {
  return MIoTError::http_client_error("HTTP status " + std::to_string(status) + ": " +
                                      utils::json_redact::truncate_for_log(body, 256));
}

// The manufacturer table in a body, or the error of that body.
tl::expected<Json, MIoTError> manufacturer_from(const std::string& text) {
  // With kLastKeyWins, when a key repeats in an object the later value is kept.
  auto json = jr::parse(text, jr::kLastKeyWins);
  if (!json) {
    // A body that is not JSON is logged and becomes ApiError carrying the parser's message.
    QLOG_ERROR(kLogTarget, "获取制造商信息失败: Error({})", debug_quoted(json.error().message));
    return tl::unexpected(MIoTError::api_error("获取制造商信息失败: " + json.error().message));
  }
  // Valid JSON that is not an object, such as an array or a number, is also ApiError.
  if (!json->is_object()) return tl::unexpected(MIoTError::api_error("制造商数据格式异常"));
  return std::move(*json);
}

}  // namespace

std::string CachedRaw::to_json_text() const {
  // ordered_json keeps insertion order, so the text is always {"raw":...,"expire_at":...} in that
  // order.
  nlohmann::ordered_json j;
  j["raw"] = raw;
  j["expire_at"] = expire_at;
  return qarno::common::dump_compact(j);
}

tl::expected<CachedRaw, std::string> CachedRaw::from_json_text(std::string_view text) {
  auto json = jr::parse(text, jr::kLastKeyWins);
  if (!json) return tl::unexpected(std::move(json.error().message));
  // open fails when the value is not an object; finish then yields either the filled record or the
  // reader's decoding error, turned into text.
  auto r = jr::RecordReader::open(*json, "CachedRaw");
  if (!r) return tl::unexpected(r.error().to_string());
  CachedRaw c;
  c.raw = r->required("raw", jr::as_string);
  c.expire_at = r->required("expire_at", jr::as_u64);
  auto done = r->finish(std::move(c));
  if (!done) return tl::unexpected(done.error().to_string());
  return std::move(*done);
}

std::string spec_cache_file_name(std::string_view urn) {
  std::string name;
  // Each input byte maps to exactly one output byte, so the URN length plus 5 for ".json" is the
  // final size.
  name.reserve(urn.size() + 5);
  for (const char ch : urn) {
    const auto c = static_cast<unsigned char>(ch);
    // The c < 0x80 test keeps only ASCII, whatever isalnum accepts under the current locale; for
    // example "a:b/c" becomes "a_b_c.json".
    name += (std::isalnum(c) || c == '.' || c == '_' || c == '-') && c < 0x80 ? ch : '_';
  }
  return name + ".json";
}

// The constructor is private, so create is the way to obtain an instance, and it is always held by
// shared_ptr.
MiotSpec::MiotSpec(qarno::repository::db::DbConnection db, std::shared_ptr<const core::http::client::HttpClient> http,
                   cert::FileMiotStorage storage, Hosts hosts, Clock clock)
    : db_(std::move(db)),
      http_client_(std::move(http)),
      storage_(std::move(storage)),
      hosts_(std::move(hosts)),
      clock_(std::move(clock)) {}

std::shared_ptr<MiotSpec> MiotSpec::create(qarno::repository::db::DbConnection db,
                                           std::shared_ptr<const core::http::client::HttpClient> http,
                                           cert::FileMiotStorage storage, std::optional<Hosts> hosts, Clock clock) {
  // With no hosts given, both hosts are read from the mijia section of the configuration at the
  // moment of this call.
  if (!hosts) {
    const auto& m = qarno::common::config::cfg().mijia;
    hosts = Hosts{.spec_host = m.spec_host, .manufacturer_host = m.manufacturer_host};
  }
  return std::shared_ptr<MiotSpec>(
      new MiotSpec(std::move(db), std::move(http), std::move(storage), std::move(*hosts), std::move(clock)));
}

std::int64_t MiotSpec::now() const {
  // An injected clock overrides the system clock; both give seconds since the epoch.
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MiotSpec::Result<CachedRaw> MiotSpec::load_cached_raw(std::string path) const {
  // A missing or unreadable file returns the store's own error unchanged; both fetchers treat any
  // error here as a cache miss.
  auto bytes = storage_.load_file_now(path);
  if (!bytes) co_return tl::unexpected(std::move(bytes.error()));
  auto entry = CachedRaw::from_json_text(*bytes);
  // Text that does not decode as a CachedRaw becomes JsonParseError.
  if (!entry) co_return tl::unexpected(MIoTError::json_parse_error(std::move(entry.error())));
  co_return std::move(*entry);
}

MiotSpec::Result<void> MiotSpec::save_cached_raw(std::string path, std::string raw, std::uint64_t lifetime) const {
  const std::int64_t t = now();
  // A clock reading at or below zero counts as 0, so the cast never wraps; t = 1000 with lifetime
  // 1209600 gives expire_at 1210600.
  const CachedRaw entry{.raw = std::move(raw), .expire_at = (t > 0 ? static_cast<std::uint64_t>(t) : 0) + lifetime};
  co_return storage_.save_file_now(path, entry.to_json_text());
}

MiotSpec::Result<std::pair<unsigned, std::string>> MiotSpec::download(std::string url) const {
  core::http::client::Request request;
  request.url = std::move(url);
  // Only a transport failure is an error here; any HTTP status, 4xx and 5xx included, comes back
  // with its body for the caller to judge.
  auto response = co_await http_client_->send(std::move(request));
  if (!response) co_return tl::unexpected(MIoTError(std::move(response.error())));
  co_return std::pair{response->status, cloud::http_utils::response_text(*response)};
}

MiotSpec::Result<Json> MiotSpec::get_manufacturer() const {
  const std::string path = storage_.gen_storage_path("manufacturer", ".json");
  // A missing, unreadable or stale entry falls through to the download; a fresh entry is used
  // without any network call.
  if (auto cached = co_await load_cached_raw(path); cached && !cached->is_expired(now())) {
    auto json = jr::parse(cached->raw, jr::kLastKeyWins);
    // A fresh entry whose raw text does not parse, or is not an object, is reported as
    // JsonParseError, and no download is tried.
    if (!json) co_return tl::unexpected(MIoTError::json_parse_error(std::move(json.error().message)));
    if (!json->is_object())
      co_return tl::unexpected(MIoTError::json_parse_error("invalid type: " + jr::describe(*json) + ", expected a map"));
    co_return std::move(*json);
  }
  auto body = co_await download("https://" + hosts_.manufacturer_host + "/res-conf/xiaomi-home/manufacturer.json");
  if (!body) co_return tl::unexpected(std::move(body.error()));
  // The body is decoded before the status is checked, so an unparseable body reports the parse
  // error whatever the status was.
  auto table = manufacturer_from(body->second);
  if (!table) co_return table;
  // Reached only with a parsed object; a non-2xx status still refuses it, so it is neither cached
  // nor returned.
  if (!is_2xx(body->first)) co_return tl::unexpected(refused_status(body->first, body->second));
  // Saving comes last, and a failed write fails the whole call even though the table was read.
  auto saved = co_await save_cached_raw(path, std::move(body->second), kCacheLifetimeSeconds);
  if (!saved) co_return tl::unexpected(std::move(saved.error()));
  co_return table;
}

MiotSpec::Result<SpecInfo> MiotSpec::get_instance(std::string urn) const {
  // The name flattens the URN, so URNs that differ only in bytes turned into "_" map to the same
  // cache file.
  const std::string path = storage_.gen_storage_path("spec", spec_cache_file_name(urn));
  if (auto cached = co_await load_cached_raw(path); cached && !cached->is_expired(now())) {
    auto info = SpecInfo::from_json_text(cached->raw);
    if (!info) co_return tl::unexpected(MIoTError::json_parse_error(std::move(info.error())));
    co_return std::move(*info);
  }
  // The URN is sent as a percent-encoded query value, with its colons kept.
  auto body = co_await download("https://" + hosts_.spec_host + "/miot-spec-v2/instance?type=" + query_value(urn));
  if (!body) co_return tl::unexpected(std::move(body.error()));
  // As in get_manufacturer, decoding comes before the status check, so a non-2xx body that is not
  // a specification instance reports JsonParseError.
  auto info = SpecInfo::from_json_text(body->second);
  if (!info) co_return tl::unexpected(MIoTError::json_parse_error(std::move(info.error())));
  if (!is_2xx(body->first)) co_return tl::unexpected(refused_status(body->first, body->second));
  auto saved = co_await save_cached_raw(path, std::move(body->second), kCacheLifetimeSeconds);
  if (!saved) co_return tl::unexpected(std::move(saved.error()));
  co_return std::move(*info);
}

MiotSpec::Result<spec::DeviceMappingModel> MiotSpec::load_device_level_mapping_for_urn(std::string urn) const {
  // A URN with fewer than four ":" fields is refused before any database access.
  const auto short_type = SpecType::parse(urn);
  if (!short_type) co_return tl::unexpected(MIoTError::general("invalid spec type"));
  // A missing or empty model part skips the model lookup entirely.
  const auto model = spec_model_from_urn(urn);
  const db::repository::MijiaMappingRuleRepository rules(db_);
  std::optional<db::entity::mijia_mapping_rule::Model> rule;
  if (model) {
    // A database failure aborts the call. An empty result only leaves rule unset, so the short
    // type is tried next.
    auto found = rules.find_latest_device_mapping("model", *model);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    rule = std::move(*found);
  }
  if (!rule) {
    auto found = rules.find_latest_device_mapping("device", *short_type);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    rule = std::move(*found);
  }
  // Neither lookup matched, so the result is a GeneralError that names the short type.
  if (!rule) co_return tl::unexpected(MIoTError::general("设备类型:" + *short_type + "没有对应的映射规则"));
  auto parsed = spec::DeviceMappingModel::from_toml(rule->rule_context);
  // A rule whose TOML cannot be read is reported with the parser's debug text and the rule's id,
  // so the stored row can be found.
  if (!parsed)
    co_return tl::unexpected(MIoTError::general("device-level mapping 解析错误 " + parsed.error().debug_string() +
                                     " (rule_id=" + std::to_string(rule->rule_id) + ")"));
  co_return std::move(*parsed);
}

}  // namespace qarno::mijia::spec
