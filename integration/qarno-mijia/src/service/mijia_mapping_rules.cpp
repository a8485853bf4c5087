/*
 * Fetches the management server's mapping rules and merges them into the local rule table.
 * sync_remote_mapping_rules builds the URL and warns once about plain HTTP to a non-loopback host.
 * It then sends one GET with an optional bearer token and decodes the body through the
 * RemoteMappingSyncResponse and RemoteMappingRuleRow readers. It walks the rows in order: a
 * temp_id with no stored rule is inserted, and a stored one is compared field by field and updated
 * only when something differs. Store errors pass through logged, which writes them to the log
 * before the run returns them.
 */
#include "integration/qarno-mijia/src/service/mijia_mapping_rules.hpp"

#include "integration/qarno-mijia/src/cloud/http_utils.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"

#include <array>
#include <atomic>

namespace qarno::mijia::service::mijia_mapping_rules {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::api::mijia_mapping_rules";
namespace jr = qarno::common::json_read;
namespace hc = core::http::client;
using qarno::common::Json;
using qarno::common::utils::first_chars;
using qarno::common::utils::trim_white_space;

// ASCII-only lowering that does not depend on the locale; every other byte passes through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The host of an "http://" URL, lower-cased and without brackets; nullopt for
// any other scheme.
std::optional<std::string> plain_http_host(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (ascii_lower(url[i]) != kScheme[i]) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    // A '[' with no closing ']' keeps everything after the bracket.
    host = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string out(host);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The token travels in the clear over plain HTTP to another machine: said
// once, so that the operator can move the server to https.
void warn_if_plain_http(std::string_view base) {
  // A static atomic shared by every call and thread; the exchange lets only the first qualifying
  // call log.
  static std::atomic<bool> warned{false};
  auto host = plain_http_host(trim_white_space(base));
  if (!host || is_loopback_host(*host)) return;
  // The exchange comes after the host check, so loopback or https calls do not use up the one
  // warning.
  if (warned.exchange(true)) return;
  QLOG_WARN(kLogTarget, "管理端地址为明文 http 且不是本机 ({}): 映射规则与同步令牌以明文传输，建议改用 https",
            *host);
}

// The row's keys in declaration order, for its array form.
constexpr std::array<std::string_view, 7> kRowFields{"temp_id",        "rule_context", "memo",    "version",
                                                     "mapping_method", "mapping_type", "disabled"};

template <class T>
tl::expected<T, MIoTError> logged(tl::expected<T, MIoTError> r, const std::string& what) {
  // Logs a failure behind the given prefix and returns the result unchanged, so the caller can
  // still return the error.
  if (!r) QLOG_ERROR(kLogTarget, "{}{}", what, r.error().debug_string());
  return r;
}

}  // namespace

jr::Decoded<RemoteMappingRuleRow> RemoteMappingRuleRow::decode(const Json& v) {
  // The field list lets the reader accept an array of values by position as well as an object.
  auto r = jr::RecordReader::open(v, "RemoteMappingRuleRow", kRowFields);
  if (!r) return tl::unexpected(r.error());
  RemoteMappingRuleRow row;
  row.temp_id = r->required("temp_id", jr::as_i64);
  row.rule_context = r->required("rule_context", jr::as_string);
  row.memo = r->required("memo", jr::as_string);
  row.version = r->required("version", jr::as_i32);
  row.mapping_method = r->required("mapping_method", jr::as_string);
  row.mapping_type = r->required("mapping_type", jr::as_string);
  row.disabled = r->required("disabled", jr::as_bool);
  return r->finish(std::move(row));
}

jr::Decoded<RemoteMappingSyncResponse> RemoteMappingSyncResponse::decode(const Json& v) {
  auto r = jr::RecordReader::open(v, "RemoteMappingSyncResponse");
  if (!r) return tl::unexpected(r.error());
  RemoteMappingSyncResponse out;
  // Every element of "rules" goes through RemoteMappingRuleRow::decode.
  out.rules = r->required("rules", [](const Json& rules) { return jr::as_list(rules, RemoteMappingRuleRow::decode); });
  return r->finish(std::move(out));
}

bool remote_row_differs_from_local(const db::entity::mijia_mapping_rule::Model& stored,
                                   const RemoteMappingRuleRow& remote) {
  return stored.temp_id != remote.temp_id || stored.rule_context != remote.rule_context ||
         stored.memo != remote.memo || stored.version != remote.version ||
         stored.mapping_method != remote.mapping_method || stored.mapping_type != remote.mapping_type ||
         stored.disabled != remote.disabled;
}

std::string mapping_sync_url(std::string_view management_server_host) {
  return qarno::common::config::management_endpoint(management_server_host, "/api/v1/mapping-rules/sync");
}

boost::asio::awaitable<tl::expected<SyncRemoteMappingResult, MIoTError>> sync_remote_mapping_rules(
    db::MijiaRepository repositories, MappingSyncSettings settings) {
  const std::string url = mapping_sync_url(settings.management_server_host);
  // The warning trims the raw host setting itself, as mapping_sync_url does for the URL.
  warn_if_plain_http(settings.management_server_host);

  // A new client for each sync, built from the settings' options and time-out.
  auto http = hc::HttpClient::create(settings.client_options);
  if (!http) co_return tl::unexpected(MIoTError::http_client_error(http.error().to_string()));

  hc::Request request;
  request.method = "GET";
  request.url = url;
  // A token that is blank after trimming sends no Authorization header at all.
  if (settings.mapping_sync_token) {
    const std::string_view token = trim_white_space(*settings.mapping_sync_token);
    if (!token.empty()) request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  }
  auto answer = co_await (*http)->send(std::move(request));
  if (!answer) co_return tl::unexpected(MIoTError(std::move(answer.error())));
  // The body is read before the status check so that the error text can quote it.
  const std::string body = cloud::http_utils::response_text(*answer);
  // Any status outside 200 to 299 ends the sync before parsing, and nothing is written.
  if (answer->status < 200 || answer->status > 299) {
    co_return tl::unexpected(MIoTError::api_error("管理端同步接口失败 HTTP " + std::to_string(answer->status) + ": " +
                                                  first_chars(body, 500)));
  }

  auto parsed = jr::parse(body);
  // Parse and decode failures are both reduced to text, so a single JsonParseError covers either.
  tl::expected<RemoteMappingSyncResponse, std::string> sync =
      parsed ? RemoteMappingSyncResponse::decode(*parsed).map_error([](const jr::DecodeError& e) { return e.to_string(); })
             : tl::unexpected(parsed.error().message);
  if (!sync)
    co_return tl::unexpected(
        MIoTError::json_parse_error("解析管理端响应: " + sync.error() + " — " + first_chars(body, 200)));

  SyncRemoteMappingResult result;
  const auto& rules = repositories->mapping_rule;
  for (const auto& row : sync->rules) {
    // An empty result means the rule is new; otherwise its first entry is the one compared and
    // updated.
    auto stored = logged(rules.find_by_temp_id(row.temp_id), "按 temp_id 查询映射失败: ");
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
    if (stored->empty()) {
      db::repository::NewMappingRule rule{.temp_id = row.temp_id,
                                          .rule_context = row.rule_context,
                                          .memo = row.memo,
                                          .mapping_method = row.mapping_method,
                                          .mapping_type = row.mapping_type,
                                          .version = row.version,
                                          .disabled = row.disabled};
      auto inserted =
          logged(rules.insert_new(rule), "同步新增映射失败 temp_id=" + std::to_string(row.temp_id) + ": ");
      if (!inserted) co_return tl::unexpected(std::move(inserted.error()));
      ++result.inserted;
      continue;
    }
    const auto& current = stored->front();
    // Identical rows are skipped and not counted, so repeating a sync with no remote change
    // reports zero updates.
    if (!remote_row_differs_from_local(current, row)) continue;
    db::repository::MappingRuleChanges changes{.temp_id = row.temp_id,
                                               .rule_context = row.rule_context,
                                               .memo = row.memo,
                                               .version = row.version,
                                               .mapping_method = row.mapping_method,
                                               .mapping_type = row.mapping_type,
                                               .disabled = row.disabled};
    // The update is keyed by the stored rule_id and writes all seven remote values, temp_id
    // included.
    auto updated = logged(rules.update_by_rule_id(current.rule_id, changes),
                          "同步更新映射失败 rule_id=" + std::to_string(current.rule_id) + ": ");
    if (!updated) co_return tl::unexpected(std::move(updated.error()));
    ++result.updated;
  }
  co_return result;
}

void to_json(qarno::common::OrderedJson& j, const SyncRemoteMappingResult& v) {
  j = qarno::common::OrderedJson::object();
  j["inserted"] = v.inserted;
  j["updated"] = v.updated;
}

}  // namespace qarno::mijia::service::mijia_mapping_rules
