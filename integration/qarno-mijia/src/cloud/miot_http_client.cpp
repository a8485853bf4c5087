/*
 * Client for the Xiaomi cloud's JSON API, tied to one gateway row. It keeps the row's token in
 * memory behind a shared mutex, refreshes it when expiry is near, and writes refreshed tokens back
 * to the row. Authenticated calls run get_or_refresh_token, then api_post, then a decoder, and
 * both api_post and the static get end in http_utils::get_data. Refreshes are numbered in the
 * order their replies arrive, so store_token keeps only the latest when several overlap. Device
 * lists are paged with guards against loops.
 */
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"

#include "integration/qarno-mijia/src/cloud/http_utils.hpp"
#include "qarno-common/src/json_read.hpp"
#include "integration/qarno-mijia/src/utils/json_redact.hpp"
#include "qarno-common/src/log.hpp"

#include "qarno-common/src/utils/text.hpp"

#include <charconv>
#include <iterator>
#include <unordered_set>

namespace qarno::mijia::cloud::miot_http_client {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::cloud::miot_http_client";
namespace jr = qarno::common::json_read;
namespace hc = core::http::client;
using qarno::common::utils::debug_quoted;

// The error every call returns when the configured client id is not a plain unsigned number.
constexpr std::string_view kNoClientId = "未配置米家 OAuth client_id ([mijia].oauth_client_id)";

// Standard alphabet with '=' padding. For example, "ab" gives "YWI=" and "a" gives "YQ==", and
// each started group of three bytes yields four characters.
std::string base64_standard(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into a 24-bit number, and each 6-bit slice of it picks one character.
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A tail of one or two bytes is padded with zero bits. Each missing byte becomes an '=' in place
  // of its last character.
  if (const auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The payload of a reply as it may appear in a log line.
std::string payload_for_log(const Json& payload) {
  // Secret-bearing members are removed before the payload is dumped on one line.
  return qarno::common::dump_compact(utils::json_redact::without_secrets(payload));
}

}  // namespace

std::shared_ptr<MiotCloudClient> MiotCloudClient::create(std::shared_ptr<const HttpClient> http,
                                                         std::shared_ptr<const CloudConfig> config,
                                                         const db::entity::mijia_gateway::Model& gateway,
                                                         qarno::repository::db::DbConnection conn, Clock clock) {
  // Always held by shared_ptr, because the coroutines call shared_from_this to stay alive across
  // their awaits.
  return std::shared_ptr<MiotCloudClient>(
      new MiotCloudClient(std::move(http), std::move(config), gateway, std::move(conn), std::move(clock)));
}

MiotCloudClient::MiotCloudClient(std::shared_ptr<const HttpClient> http, std::shared_ptr<const CloudConfig> config,
                                 const db::entity::mijia_gateway::Model& gateway,
                                 qarno::repository::db::DbConnection conn, Clock clock)
    : http_(std::move(http)),
      config_(std::move(config)),
      virtual_did_(std::make_shared<const std::string>(gateway.virtual_did)),
      gateways_(std::move(conn)),
      clock_(std::move(clock)),
      token_(gateway.token_info) {}

// An injected clock, when set, replaces real UTC time, and every expiry check and token stamp goes
// through it.
qarno::common::time::UtcTime MiotCloudClient::now() const { return clock_ ? clock_() : qarno::common::time::now_utc(); }

std::optional<TokenConfig> MiotCloudClient::cached_token() const {
  // Returns a copy taken under the shared lock, so callers work on a snapshot that a concurrent
  // refresh cannot change.
  std::shared_lock lock(token_mutex_);
  return token_;
}

tl::expected<std::uint64_t, MIoTError> MiotCloudClient::client_id_number() const { return oauth_client_id(*config_); }

// The whole text must be an unsigned decimal. Empty text, a sign, trailing text such as "12a", or
// overflow all give the kNoClientId error.
tl::expected<std::uint64_t, MIoTError> oauth_client_id(const CloudConfig& config) {
  const auto& text = config.client_id;
  std::uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size())
    return tl::unexpected(MIoTError::api_error(std::string(kNoClientId)));
  return v;
}

MiotCloudClient::Result<Json> MiotCloudClient::api_post(std::string path, Json body,
                                                        std::optional<std::string> token) const {
  auto self = shared_from_this();
  // Refuses before any request is sent when the client id is not numeric; each path that calls
  // api_post inherits this check.
  if (auto id = client_id_number(); !id) co_return tl::unexpected(std::move(id.error()));
  hc::Request request;
  request.method = "POST";
  request.url = "https://" + config_->host + path;
  request.headers.push_back({"Host", config_->host});
  request.headers.push_back({"Content-Type", "application/json"});
  // The cloud's own form: no blank after "Bearer".
  if (token) request.headers.push_back({"Authorization", "Bearer" + *token});
  request.headers.push_back({"X-Client-BizId", "haapi"});
  request.headers.push_back({"X-Client-AppId", config_->client_id});
  request.body = qarno::common::dump_compact(body);
  auto response = co_await http_->send(std::move(request));
  // Only a transport failure is converted here. HTTP status and body are judged by get_data.
  if (!response) co_return tl::unexpected(MIoTError(std::move(response.error())));
  co_return http_utils::get_data(*response);
}

MiotCloudClient::Result<Json> MiotCloudClient::get(std::shared_ptr<const HttpClient> http, std::string url,
                                                   std::vector<std::pair<std::string, std::string>> query) {
  hc::Request request;
  request.method = "GET";
  request.url = std::move(url);
  if (!query.empty()) {
    request.url += request.url.find('?') == std::string::npos ? '?' : '&';
    request.url += http_utils::form_urlencode(query);
  }
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  auto response = co_await http->send(std::move(request));
  if (!response) co_return tl::unexpected(MIoTError(std::move(response.error())));
  co_return http_utils::get_data(*response);
}

MiotCloudClient::Result<std::pair<TokenConfig, std::uint64_t>> MiotCloudClient::refresh_numbered() const {
  auto self = shared_from_this();
  std::optional<std::string> refresh;
  {
    // The lock is released before the await, so other readers and store_token are not blocked
    // during the request.
    std::shared_lock lock(token_mutex_);
    if (token_) refresh = token_->refresh_token;
  }
  // Without a cached token there is no refresh token, so the call fails with token_not_init.
  if (!refresh) co_return tl::unexpected(MIoTError::token_not_init());
  auto client_id = client_id_number();
  if (!client_id) co_return tl::unexpected(std::move(client_id.error()));

  Json body = Json::object();
  body["client_id"] = *client_id;
  body["refresh_token"] = std::move(*refresh);
  body["redirect_uri"] = config_->redirect_uri;
  // Sent without a bearer token; the refresh token travels in the body.
  auto payload = co_await api_post("/app/v2/ha/oauth/get_token", std::move(body), std::nullopt);
  // Counted as each reply arrives, whether it succeeded or not, so a later arrival always gets a
  // higher number. A refresh sent first but answered last therefore wins in store_token.
  const std::uint64_t received = received_.fetch_add(1) + 1;
  if (!payload) co_return tl::unexpected(std::move(payload.error()));
  auto reply = types::GetTokenRespDTO::decode(*payload);
  if (!reply) co_return tl::unexpected(MIoTError(std::move(reply.error())));
  // The new config is stamped using this client's clock.
  co_return std::pair<TokenConfig, std::uint64_t>(std::move(*reply).into_token_config(now()), received);
}

// Returns a fresh token but neither caches it nor writes it to the row.
MiotCloudClient::Result<TokenConfig> MiotCloudClient::refresh_token() const {
  auto r = co_await refresh_numbered();
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return std::move(r->first);
}

tl::expected<void, MIoTError> MiotCloudClient::store_token(const TokenConfig& token, std::uint64_t received) const {
  // store_mutex_ is held across the database write too, so row updates happen in number order.
  std::lock_guard store_lock(store_mutex_);
  // A refresh received later than this one has been stored already.
  if (received < stored_) return {};
  stored_ = received;
  {
    std::unique_lock lock(token_mutex_);
    // The cache is updated before the row, so a failed database write still leaves the new token
    // in memory.
    token_ = token;
  }
  if (auto r = gateways_.update_token(*virtual_did_, token, std::nullopt); !r)
    return tl::unexpected(MIoTError(std::move(r.error())));
  return {};
}

// Refreshes whatever the current expiry, then caches and persists the result the same way as an
// automatic refresh.
MiotCloudClient::Result<TokenConfig> MiotCloudClient::refresh_token_and_persist() const {
  auto self = shared_from_this();
  auto r = co_await refresh_numbered();
  if (!r) co_return tl::unexpected(std::move(r.error()));
  if (auto stored = store_token(r->first, r->second); !stored) co_return tl::unexpected(std::move(stored.error()));
  co_return std::move(r->first);
}

MiotCloudClient::Result<std::string> MiotCloudClient::get_or_refresh_token() const {
  auto self = shared_from_this();
  std::optional<TokenConfig> cached = cached_token();
  if (!cached) co_return tl::unexpected(MIoTError::token_not_init());
  // The cached token is used while its expiry is at least kRefreshMargin away. Being exactly at
  // the margin still counts as fresh.
  if (cached->expires_date >= now() + kRefreshMargin) co_return std::move(cached->access_token);

  QLOG_INFO(kLogTarget, "开始刷新token: {}", *virtual_did_);
  auto r = co_await refresh_numbered();
  if (!r) co_return tl::unexpected(std::move(r.error()));
  // The cache keeps the new token even when the row cannot be written.
  if (auto stored = store_token(r->first, r->second); !stored) co_return tl::unexpected(std::move(stored.error()));
  co_return std::move(r->first.access_token);
}

template <class T>
MiotCloudClient::Result<T> MiotCloudClient::call(std::string path, Json body,
                                                 qarno::common::json_read::Decoded<T> (*decode)(const Json&)) const {
  auto self = shared_from_this();
  auto token = co_await get_or_refresh_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  auto payload = co_await api_post(std::move(path), std::move(body), std::move(*token));
  if (!payload) co_return tl::unexpected(std::move(payload.error()));
  auto record = decode(*payload);
  if (!record) co_return tl::unexpected(MIoTError(std::move(record.error())));
  co_return std::move(*record);
}

MiotCloudClient::Result<types::GetHomeInfosRespDTO> MiotCloudClient::get_home_infos() const {
  auto self = shared_from_this();
  auto token = co_await get_or_refresh_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  Json body = {{"limit", 150}, {"fetch_share", true}, {"fetch_share_dev", true}, {"plat_form", 0}, {"app_ver", 9}};
  auto payload = co_await api_post("/app/v2/homeroom/gethome", std::move(body), std::move(*token));
  if (!payload) co_return tl::unexpected(std::move(payload.error()));
  // Logged with secrets removed before it is decoded, so the payload appears even when decoding
  // fails.
  QLOG_INFO(kLogTarget, "get_homeinfos_async: {}", payload_for_log(*payload));
  auto homes = types::GetHomeInfosRespDTO::decode(*payload);
  if (!homes) co_return tl::unexpected(MIoTError(std::move(homes.error())));
  QLOG_INFO(kLogTarget, "获取家庭信息成功，共 {} 个家庭", homes->homelist.size());
  co_return std::move(*homes);
}

MiotCloudClient::Result<types::DeviceListResponse> MiotCloudClient::get_device_list_page(
    std::vector<std::string> dids, std::optional<std::string> start_did) const {
  // `dids` and, when given, `start_did` narrow the page; each page asks for up to 200 devices.
  Json body = {{"limit", 200}, {"get_split_device", true}, {"dids", Json(std::move(dids))}, {"get_third_device", true}};
  if (start_did) body["start_did"] = std::move(*start_did);
  auto page = co_await call("/app/v2/home/device_list_page", std::move(body), &types::DeviceListResponse::decode);
  if (page) QLOG_INFO(kLogTarget, "获取设备列表成功，共 {} 个设备", page->list.size());
  co_return page;
}

MiotCloudClient::Result<std::vector<types::DeviceDetail>> MiotCloudClient::get_device_list(
    std::size_t max_pages) const {
  auto self = shared_from_this();
  std::vector<types::DeviceDetail> devices;
  std::optional<std::string> start_did;
  // Holds the start ids already used, so a cloud that returns a repeated next id cannot loop
  // forever.
  std::unordered_set<std::string> asked;
  for (std::size_t pages = 0;;) {
    // See the g++ 12 rule in docs/architecture.md.
    std::vector<std::string> no_dids;
    auto page = co_await get_device_list_page(std::move(no_dids), start_did);
    if (!page) co_return tl::unexpected(std::move(page.error()));
    ++pages;
    // The page's devices are appended before any stop check, so the last page fetched is always
    // kept.
    std::move(page->list.begin(), page->list.end(), std::back_inserter(devices));
    if (!page->has_more) break;
    QLOG_INFO(kLogTarget, "get_device_list_page has_more startId:{}",
              page->next_start_did ? "Some(" + debug_quoted(*page->next_start_did) + ")" : std::string("None"));
    if (!page->next_start_did) {
      QLOG_ERROR(kLogTarget, "get_device_list_page has_more error");
      break;
    }
    // insert reports false for an id seen before, which ends paging.
    if (!asked.insert(*page->next_start_did).second) {
      QLOG_ERROR(kLogTarget, "get_device_list_page has_more error: startId {} 已请求过, 停止分页",
                 debug_quoted(*page->next_start_did));
      break;
    }
    // For example, with max_pages 3 and has_more still true, the third page's devices are kept and
    // no fourth page is asked for.
    if (pages >= max_pages) {
      QLOG_ERROR(kLogTarget, "get_device_list_page has_more error: 已达分页上限 {} 页, 停止分页", max_pages);
      break;
    }
    start_did = std::move(page->next_start_did);
  }
  QLOG_INFO(kLogTarget, "get_device_list: {}", devices.size());
  co_return devices;
}

MiotCloudClient::Result<std::string> MiotCloudClient::get_central_cert(std::string csr) const {
  // The CSR text is base64-encoded before sending, and the certificate text comes back as it is.
  Json body = {{"csr", base64_standard(csr)}};
  auto cert = co_await call("/app/v2/ha/oauth/get_central_crt", std::move(body), &types::GetCentralCrtDTO::decode);
  if (!cert) co_return tl::unexpected(std::move(cert.error()));
  co_return std::move(cert->cert);
}

MiotCloudClient::Result<std::vector<mijia::types::MiotProperty>> MiotCloudClient::miotspec_prop_get(
    std::string did, std::vector<mijia::types::PropertyAddress> pairs) const {
  using mijia::types::MiotProperty;
  auto self = shared_from_this();
  // An empty address list returns an empty result without sending any request.
  if (pairs.empty()) co_return std::vector<MiotProperty>{};
  Json params = Json::array();
  for (const auto& p : pairs) params.push_back(Json{{"did", did}, {"siid", p.siid}, {"piid", p.piid}});
  Json body = Json::object();
  body["datasource"] = 1;
  body["params"] = std::move(params);
  auto result = co_await call("/app/v2/miotspec/prop/get", std::move(body), &jr::as_any);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  if (!result->is_array())
    co_return tl::unexpected(MIoTError::http_client_error("miotspec prop/get: result is not an array"));
  std::vector<MiotProperty> out;
  for (const auto& item : *result) {
    // Gives none for an item that is not an object, a missing key, or a value that as_i64 does not
    // accept as an integer.
    auto field = [&item](const char* key) -> std::optional<std::int64_t> {
      if (!item.is_object()) return std::nullopt;
      auto it = item.find(key);
      if (it == item.end()) return std::nullopt;
      auto v = jr::as_i64(*it);
      return v ? std::optional<std::int64_t>(*v) : std::nullopt;
    };
    auto siid = field("siid");
    // A single item without siid or piid fails the whole read.
    if (!siid) co_return tl::unexpected(MIoTError::http_client_error("prop/get item missing siid"));
    auto piid = field("piid");
    if (!piid) co_return tl::unexpected(MIoTError::http_client_error("prop/get item missing piid"));
    // Only an integer code other than 0 marks a failed item.
    if (auto code = field("code"); code && *code != 0) continue;
    // Items with a failing code are left out, so the result can be shorter than `pairs`. A missing
    // value becomes JSON null.
    auto value = item.find("value");
    out.push_back(MiotProperty{*siid, *piid, value == item.end() ? Json() : *value});
  }
  co_return out;
}

MiotCloudClient::Result<void> MiotCloudClient::miotspec_prop_set(
    std::string did, std::vector<mijia::types::MiotProperty> items) const {
  auto self = shared_from_this();
  // An empty list succeeds without sending any request.
  if (items.empty()) co_return tl::expected<void, MIoTError>{};
  Json params = Json::array();
  for (auto& p : items)
    params.push_back(Json{{"did", did}, {"siid", p.siid}, {"piid", p.piid}, {"value", std::move(p.value)}});
  Json body = Json::object();
  body["params"] = std::move(params);
  auto result = co_await call("/app/v2/miotspec/prop/set", std::move(body), &jr::as_any);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  if (!result->is_array())
    co_return tl::unexpected(MIoTError::http_client_error("miotspec prop/set: result is not an array"));
  for (const auto& item : *result) {
    // Starts at -1, so an item with no integer code counts as a failure.
    std::int64_t code = -1;
    if (item.is_object()) {
      if (auto it = item.find("code"); it != item.end()) {
        if (auto v = jr::as_i64(*it)) code = *v;
      }
    }
    // Codes 0 and 1 are both accepted. The first item with any other code ends the call, and later
    // items are not checked.
    if (code == 0 || code == 1) continue;
    std::string message = "miotspec prop/set failed";
    if (item.is_object()) {
      if (auto it = item.find("message"); it != item.end() && it->is_string()) message = it->get<std::string>();
    }
    // For example, an object item with no code and no message gives "code=-1 message=miotspec
    // prop/set failed".
    co_return tl::unexpected(MIoTError::api_error("code=" + std::to_string(code) + " message=" + message));
  }
  co_return tl::expected<void, MIoTError>{};
}

MiotCloudClient::Result<std::string> MiotCloudClient::get_user_info() const {
  auto self = shared_from_this();
  auto token = co_await get_or_refresh_token();
  if (!token) co_return tl::unexpected(std::move(token.error()));
  // The id must pass the numeric check even though the query sends it as raw text.
  if (auto id = client_id_number(); !id) co_return tl::unexpected(std::move(id.error()));
  // See the g++ 12 rule in docs/architecture.md.
  std::vector<std::pair<std::string, std::string>> query;
  query.emplace_back("clientId", config_->client_id);
  query.emplace_back("token", std::move(*token));
  // The access token goes in the query string to the profile host, not in a header.
  auto payload = co_await get(http_, "https://" + config_->profile_host + "/user/profile", std::move(query));
  if (!payload) co_return tl::unexpected(std::move(payload.error()));
  QLOG_INFO(kLogTarget, "user info: {}", payload_for_log(*payload));
  auto info = types::UserInfo::decode(*payload);
  if (!info) co_return tl::unexpected(MIoTError(std::move(info.error())));
  // Only the nickname is returned; the rest of the profile is decoded and dropped.
  co_return std::move(info->miliao_nick);
}

}  // namespace qarno::mijia::cloud::miot_http_client
