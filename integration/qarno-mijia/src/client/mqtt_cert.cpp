/*
 * Answers the management API's two questions about a local gateway's MQTT client certificate: when
 * the stored one expires, and renewing it now. Both paths build a certificate store from the
 * gateway row's uid, virtual did and cloud server, under the client's storage directory and with
 * the client's CA bundle when it has one. Renewal goes through the running gateway's local client
 * when one exists. Otherwise it rebuilds a cloud client and a store from the database row, used
 * only for this call.
 */
#include "integration/qarno-mijia/src/client/mqtt_cert.hpp"

#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/client/gateway/cert_renewal.hpp"
#include "qarno-common/src/log.hpp"

namespace qarno::mijia::client {
namespace {

// Log target under which renewal failures from either path are reported.
constexpr std::string_view kLocalTarget = "qarno_mijia::client::gateway::local";
using db::entity::mijia_gateway::ConnectType;

// Builds the store for one row; an error from MiotCert::create is passed on unchanged by the
// renewal path.
tl::expected<cert::miot_cert::MiotCert, MIoTError> certificate_store(const MIoTClient& client,
                                                                     const db::entity::mijia_gateway::Model& row) {
  // Stays null when the client has no CA bundle, so the store is then created without one.
  std::shared_ptr<const cert::ca_bundle::CaBundle> ca;
  if (client.ca_bundle()) ca = *client.ca_bundle();
  return cert::miot_cert::MiotCert::create(cert::FileMiotStorage(*client.storage_dir()), row.uid, row.virtual_did,
                                           row.cloud_server, std::move(ca));
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> mqtt_cert_expires_rfc3339(
    std::shared_ptr<const MIoTClient> client, db::entity::mijia_gateway::Model row) {
  // Cloud rows and rows without a user id (uid 0) have no local certificate, so no date is asked
  // for.
  if (row.connect_type == ConnectType::Cloud || row.uid == 0) co_return std::nullopt;
  auto store = certificate_store(*client, row);
  // A store that cannot be built, and a date that cannot be read, both become "no date" rather
  // than an error.
  if (!store) co_return std::nullopt;
  auto at = co_await store->user_cert_expires_at_utc();
  if (!at) co_return std::nullopt;
  co_return qarno::common::time::to_rfc3339(*at);
}

boost::asio::awaitable<tl::expected<void, MIoTError>> refresh_mqtt_user_cert(std::shared_ptr<MIoTClient> client,
                                                                            std::string virtual_did) {
  tl::expected<void, MIoTError> renewed;
  if (auto gateway = client->get_gateway(virtual_did); gateway && gateway->local()) {
    auto local = gateway->local();
    // Released before the await, so this coroutine holds only the local client and not the gateway
    // while the renewal runs.
    gateway.reset();
    renewed = co_await local->refresh_user_cert_always();
  } else {
    // This branch covers both an unknown virtual did and a running gateway that has no local
    // client.
    gateway.reset();
    // The row is read fresh. A storage error is passed on as it is, while a missing row gets the
    // general error.
    auto row = client->repository()->gateway.find_by_virtual_did(virtual_did);
    if (!row) co_return tl::unexpected(MIoTError(std::move(row.error())));
    if (!*row) co_return tl::unexpected(MIoTError(mijia::types::error::GeneralError("网关不存在")));
    if ((*row)->connect_type == ConnectType::Cloud)
      co_return tl::unexpected(MIoTError::api_error("当前连接方式不使用本地 MQTT 证书"));
    if ((*row)->uid == 0) co_return tl::unexpected(MIoTError::api_error("网关未授权"));
    auto store = certificate_store(*client, **row);
    if (!store) co_return tl::unexpected(std::move(store.error()));
    // A cloud client made from the stored row alone, so it starts from the token saved in that
    // row.
    auto cloud = cloud::miot_http_client::MiotCloudClient::create(client->http_client(), client->cloud_config(),
                                                                 **row, client->conn());
    // The store is handed over as a shared const pointer and is not kept after this call.
    renewed = co_await gateway::local::refresh_user_cert_always(
        std::make_shared<const cert::miot_cert::MiotCert>(std::move(*store)), std::move(cloud), virtual_did);
  }
  // The CA step logs its own cause; every other step is logged here.
  if (!renewed && renewed.error().kind() != MIoTError::Kind::CaError)
    QLOG_ERROR(kLocalTarget, "refresh_user_cert_always: {}", renewed.error().debug_string());
  co_return renewed;
}

}  // namespace qarno::mijia::client
