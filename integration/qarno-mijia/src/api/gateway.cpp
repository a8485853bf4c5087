/*
 * Handles gateway onboarding and upkeep: building the OAuth authorize link, finishing
 * authorization from the callback or a pasted redirect URL, and listing, deleting, restarting and
 * stopping gateways. It also refreshes tokens and MQTT certificates, scans for central gateways
 * over mDNS and changes how a gateway connects. add_gateway stores a new row whose state is
 * derived from its device id and puts that state in the link; the callback later passes code and
 * state to complete_gateway_oauth. Each handler parses its input first, then obtains the client,
 * then works through the repository or the running gateway.
 */
#include "integration/qarno-mijia/src/api/gateway.hpp"

#include "integration/qarno-mijia/src/service/client_access.hpp"
#include "integration/qarno-mijia/src/api/gateway_scan.hpp"
#include "integration/qarno-mijia/src/api/reply.hpp"
#include "integration/qarno-mijia/src/api/request.hpp"
#include "integration/qarno-mijia/src/api/response.hpp"
#include "integration/qarno-mijia/src/client/mqtt_cert.hpp"
#include "integration/qarno-mijia/src/service/oauth_redirect.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-common/src/utils/text.hpp"
#include "qarno-core/src/mdns/core_mdns.hpp"

namespace qarno::mijia::api::gateway {
namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::api::gateway";
namespace gw = db::entity::mijia_gateway;
using qarno::common::utils::debug_quoted;
using ClientPtr = std::shared_ptr<client::MIoTClient>;

// A general error with a fixed message, used wherever a gateway row is absent.
MIoTError gateway_missing() { return MIoTError(mijia::types::error::GeneralError("网关不存在")); }

// Calls the integration function and asks service::get_client for that integration's client.
tl::expected<ClientPtr, MIoTError> client_of(const ApiContext& api) { return service::get_client(api.integration()); }

// A gateway call that found no row is answered as an unknown gateway.
MIoTError missing_as_gateway_missing(MIoTError error) {
  // Only a RepositoryError of kind RecordNotFound is rewritten. Any other kind, or an error
  // holding no RepositoryError, is returned unchanged.
  if (const auto* cause = error.get<qarno::repository::errors::RepositoryError>();
      cause && cause->kind() == qarno::repository::errors::RepositoryError::Kind::RecordNotFound)
    return gateway_missing();
  return error;
}

// The OAuth callbacks' answer for the completion's outcome.
HandlerResult complete(const ApiContext& api, std::string code, std::string state, bool reauthorize) {
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto outcome = co_await service::complete_gateway_oauth(std::move(*client), std::move(code), std::move(state),
                                                          reauthorize, api.onboarding);
  if (!outcome) co_return error_reply(std::move(outcome.error()));
  if (*outcome == service::OAuthOutcome::NoGateway) co_return failure_reply("数据不存在");
  co_return message_reply("授权成功");
}

}  // namespace

std::string authorize_url(const cloud::types::CloudConfig& config, std::string_view state, std::string_view device_id) {
  return "https://" + config.authorize_host + "/oauth2/authorize?client_id=" + config.client_id +
         "&redirect_uri=" + config.redirect_uri + "&response_type=code&state=" + std::string(state) +
         "&device_id=" + std::string(device_id);
}

HandlerResult auth(const ApiContext& api, const RequestContext& request) {
  auto query = request::AuthRequest::from_query(request.request.query());
  if (!query) co_return query.error().into_response();
  co_return co_await complete(api, std::move(query->code), std::move(query->state), false);
}

HandlerResult auth_by_url(const ApiContext& api, const RequestContext& request) {
  auto query = request::AuthByUrlRequest::from_query(request.request.query());
  if (!query) co_return query.error().into_response();
  // parse_oauth_redirect_url splits the pasted URL into code and state. A URL it cannot read ends
  // the request with its error.
  auto redirect = service::parse_oauth_redirect_url(query->url);
  if (!redirect) co_return error_reply(std::move(redirect.error()));
  co_return co_await complete(api, std::move(redirect->code), std::move(redirect->state), query->reauthorize);
}

HandlerResult add_gateway(const ApiContext& api, const RequestContext& request) {
  auto body = request::json_body<request::AddGatewayRequest>(request.request);
  if (!body) co_return body.error().into_response();
  // The random value becomes the row's virtual_did and also seeds the uuid. If the random source
  // fails, nothing is stored.
  auto virtual_did = utils::crypto::ring_randbits_64();
  if (!virtual_did) co_return error_reply(std::move(virtual_did.error()));
  const std::string uuid = utils::crypto::generate_uuid(*virtual_did, "cn");
  // device_id is the uuid prefixed with "ha.", and the state is the SHA-1 of "d=" plus that id.
  // get_auth_url_by_device_id rebuilds the same device_id from the stored uuid and reuses the
  // stored state.
  const std::string device_id = "ha." + uuid;
  const std::string state = utils::crypto::sha1("d=" + device_id);
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));

  // The link is built and logged before the row is inserted. If the insert fails, the link is
  // never returned.
  const std::string url = authorize_url(*(*client)->cloud_config(), state, device_id);
  QLOG_INFO(kLogTarget, "网关:{}授权链接: {}", device_id, debug_quoted(url));

  gw::Model row;
  row.virtual_did = std::move(*virtual_did);
  row.uuid = uuid;
  row.cloud_server = std::move(body->cloud_server);
  row.state = state;
  row.connect_type = body->connect_type;
  row.local_info = std::move(body->local_info);
  // New rows start in Init status, with created and updated times set to the same instant.
  row.status = gw::GatewayStatus::Init;
  row.created_at = row.updated_at = qarno::common::time::now_utc();
  if (auto stored = (*client)->repository()->gateway.insert(std::move(row)); !stored)
    co_return error_reply(MIoTError(std::move(stored.error())));
  co_return data_reply(response::AuthUrlResponse{url});
}

HandlerResult get_auth_url_by_device_id(const ApiContext& api, const RequestContext& request) {
  auto query = request::GetAuthUrlRequest::from_query(request.request.query());
  if (!query) co_return query.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto row = (*client)->repository()->gateway.find_by_virtual_did(query->virtual_did);
  if (!row) co_return error_reply(MIoTError(std::move(row.error())));
  // The outer error is a store failure, while an empty inner value means no row matched.
  if (!*row) co_return error_reply(gateway_missing());
  const std::string device_id = "ha." + (*row)->uuid;
  const std::string url = authorize_url(*(*client)->cloud_config(), (*row)->state, device_id);
  QLOG_INFO(kLogTarget, "virtual_did:{} device_id:{} 授权链接: {}", query->virtual_did, device_id, debug_quoted(url));
  co_return data_reply(response::AuthUrlResponse{url});
}

HandlerResult list_gateway(const ApiContext& api, const RequestContext&) {
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto rows = (*client)->repository()->gateway.find_all(std::nullopt);
  if (!rows) co_return error_reply(MIoTError(std::move(rows.error())));
  std::vector<response::GatewayListItem> items;
  items.reserve(rows->size());
  for (auto& row : *rows) {
    response::GatewayListItem item;
    // Connection flags are read with acquire loads from the running gateway when one exists. A row
    // with no running gateway keeps the item's default flags.
    if (auto running = (*client)->get_gateway(row.virtual_did)) {
      item.local_connected = running->local_connected.load(std::memory_order_acquire);
      item.cloud_connected = running->cloud_connected.load(std::memory_order_acquire);
    }
    // The name falls back to "Unknown" without local_info. It must be read before local_info is
    // moved into the item further down.
    item.name = row.local_info ? row.local_info->fullname : "Unknown";
    // Certificate expiry is awaited row by row, and it reads `row` before any of its fields are
    // moved out.
    item.mqtt_cert_expires_at = co_await client::mqtt_cert_expires_rfc3339(*client, row);
    if (row.token_info) item.expires_date = qarno::common::time::to_rfc3339(row.token_info->expires_date);
    item.created_at = qarno::common::time::to_rfc3339(row.created_at);
    // From here on, fields of `row` are moved out, so every read of the row must come before this
    // line.
    item.virtual_did = std::move(row.virtual_did);
    item.nickname = std::move(row.nickname);
    item.uid = row.uid;
    item.account_status = row.status;
    item.connect_type = row.connect_type;
    item.disabled = row.disabled;
    item.local_info = std::move(row.local_info);
    items.push_back(std::move(item));
  }
  co_return data_reply(std::move(items));
}

HandlerResult delete_gateway(const ApiContext& api, const RequestContext& request) {
  auto body = request::json_body<request::LoadDeviceRequest>(request.request);
  if (!body) co_return body.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto deleted = co_await (*client)->delete_gateway(std::move(body->virtual_did));
  if (!deleted) co_return error_reply(missing_as_gateway_missing(std::move(deleted.error())));
  // Zero deleted rows gives a failure reply. That is separate from a store RecordNotFound, which
  // becomes the gateway-missing error.
  if (*deleted == 0) co_return failure_reply("删除失败：记录不存在");
  co_return message_reply("已删除");
}

HandlerResult load_device(const ApiContext& api, const RequestContext& request) {
  auto query = request::LoadDeviceRequest::from_query(request.request.query());
  if (!query) co_return query.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto counts =
      co_await service::load_gateway_devices(std::move(*client), std::move(query->virtual_did), api.onboarding.import);
  if (!counts) co_return error_reply(std::move(counts.error()));
  co_return data_reply(*counts);
}

HandlerResult scan(const ApiContext& api, const RequestContext& request) {
  auto query = request::ScanGatewayRequest::from_query(request.request.query());
  if (!query) co_return query.error().into_response();
  const auto* integration = api.integration();
  // The scan needs the integration's context rather than the client, so it checks for null itself.
  if (integration == nullptr) co_return error_reply(MIoTError::not_init());
  // Held for the whole scan: the browse runs on this service.
  std::shared_ptr<core::mdns::CoreMdns> mdns = integration->ctx().mdns();
  if (!mdns) co_return error_reply(MIoTError::api_error(core::CoreError::mdns("mDNS service not running").to_string()));
  // scan_duration turns the query's timeout into the browse length.
  auto found = co_await scan_central_gateways(*mdns, scan_duration(query->timeout));
  if (!found) co_return error_reply(std::move(found.error()));
  co_return data_reply(std::move(*found));
}

HandlerResult restart(const ApiContext& api, const RequestContext& request) {
  auto body = request::json_body<request::LoadDeviceRequest>(request.request);
  if (!body) co_return body.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto restarted = co_await (*client)->restart_gateway(std::move(body->virtual_did));
  if (!restarted) co_return error_reply(missing_as_gateway_missing(std::move(restarted.error())));
  co_return message_reply("ok");
}

HandlerResult stop(const ApiContext& api, const RequestContext& request) {
  auto body = request::json_body<request::LoadDeviceRequest>(request.request);
  if (!body) co_return body.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  // The reply is "ok" once stop_gateway has completed; its result is not part of the reply.
  co_await (*client)->stop_gateway(body->virtual_did);
  co_return message_reply("ok");
}

HandlerResult refresh_token(const ApiContext& api, const RequestContext& request) {
  auto body = request::json_body<request::LoadDeviceRequest>(request.request);
  if (!body) co_return body.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud;
  // A running gateway's own cloud client is used. Otherwise one is created from the stored row,
  // which must already hold token_info.
  if (auto running = (*client)->get_gateway(body->virtual_did)) {
    cloud = running->cloud_client();
  } else {
    auto row = (*client)->repository()->gateway.find_by_virtual_did(body->virtual_did);
    if (!row) co_return error_reply(MIoTError(std::move(row.error())));
    if (!*row) co_return error_reply(gateway_missing());
    if (!(*row)->token_info) co_return failure_reply("未授权，无 token，请先完成授权");
    cloud = cloud::miot_http_client::MiotCloudClient::create((*client)->http_client(), (*client)->cloud_config(),
                                                            **row, (*client)->conn());
  }
  // Both paths end in the same refresh call, awaited on whichever cloud client was chosen.
  auto refreshed = co_await cloud->refresh_token_and_persist();
  if (!refreshed) co_return error_reply(std::move(refreshed.error()));
  co_return message_reply("token 已刷新");
}

HandlerResult refresh_mqtt_cert(const ApiContext& api, const RequestContext& request) {
  auto body = request::json_body<request::LoadDeviceRequest>(request.request);
  if (!body) co_return body.error().into_response();
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto renewed = co_await client::refresh_mqtt_user_cert(std::move(*client), std::move(body->virtual_did));
  if (!renewed) co_return error_reply(std::move(renewed.error()));
  co_return message_reply("MQTT 证书已刷新");
}

HandlerResult update_gateway_connect(const ApiContext& api, const RequestContext& request) {
  auto body = request::json_body<request::UpdateGatewayConnectRequest>(request.request);
  if (!body) co_return body.error().into_response();
  // Auto is refused. Local also requires local_info, while Cloud is accepted with or without it.
  if (body->connect_type == gw::ConnectType::Auto)
    co_return failure_reply("仅支持 Cloud 或 Local，当前为: " + std::string(gw::to_text(body->connect_type)));
  if (body->connect_type == gw::ConnectType::Local && !body->local_info)
    co_return failure_reply("连接方式为 Local 时必须提供 local_info");
  auto client = client_of(api);
  if (!client) co_return error_reply(std::move(client.error()));
  auto updated =
      (*client)->repository()->gateway.update_connect(body->virtual_did, body->connect_type, body->local_info);
  if (!updated) {
    // A missing row here becomes an api_error, not the general error that gateway_missing builds.
    // Any other store error is wrapped as it is.
    if (updated.error().kind() == qarno::repository::errors::RepositoryError::Kind::RecordNotFound)
      co_return error_reply(MIoTError::api_error("网关不存在"));
    co_return error_reply(MIoTError(std::move(updated.error())));
  }
  co_return message_reply("ok");
}

}  // namespace qarno::mijia::api::gateway
