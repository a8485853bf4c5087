#pragma once
// MijiaIntegration: the `Integration` that brings Mi Home into the hub. Its
// `setup` registers the Mi Home migrations; its `start` builds the Xiaomi
// cloud settings, the HTTP client, the MIoT event queue and the MIoT client,
// spawns the MIoT event loop, the core-command listener and the start-up
// task (which connects the stored gateways and registers the stored devices
// with the core), and publishes the client; `register_routes` makes the
// integration reachable for the management API.
//
// Threads: the core-command listener and its handlers, the MIoT event loop,
// the MQTT connections and the LAN socket run on the Mi Home loop, one
// single-threaded io_context, so a device read goes from the bus to the
// gateway and back without changing thread. The start-up task (store reads,
// specifications, registration) runs where `start` runs.
//
// Copies are cheap and share everything: the core context and the client
// cell. The client cell and `MIJIA_INTEGRATION` are set once; readers never
// block.

#include "integration/qarno-mijia/src/client/miot_client.hpp"
#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "integration/qarno-mijia/src/service/client_access.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/set_once_cell.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/client/client.hpp"
#include "qarno-core/src/integration.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace qarno::mijia::integration {

using ClientCell = qarno::common::SetOnceCell<std::shared_ptr<client::MIoTClient>>;

// What `start` builds from the configuration; tests hand in their own.
struct MijiaSettings {
  cloud::types::CloudConfig cloud;
  core::http::client::ClientOptions http;  // 30 s per request
  // `client.loop` is the Mi Home loop; none: `start` makes one (a thread of
  // its own running a single-threaded io_context for the process's life).
  client::MIoTClientOptions client;

  static MijiaSettings from_config();
};

// The cloud settings of `[mijia]`: client id, redirect URI
// "http://<redirect_host>:8123/api/mijia/auth", API and profile hosts.
cloud::types::CloudConfig cloud_config_from_config();

class MijiaIntegration final : public qarno::core::integration::Integration, public service::RunningIntegration {
 public:
  // With an empty client cell of its own.
  explicit MijiaIntegration(qarno::core::context::CoreContext ctx);
  MijiaIntegration(qarno::core::context::CoreContext ctx, std::shared_ptr<ClientCell> client,
                   std::optional<MijiaSettings> settings = std::nullopt);
  MijiaIntegration(const MijiaIntegration&) = default;

  boost::asio::awaitable<qarno::core::integration::IntegrationResult> setup() override;
  boost::asio::awaitable<qarno::core::integration::IntegrationResult> start() override;
  boost::asio::awaitable<qarno::core::http::RouteFactory> register_routes() override;

  const qarno::core::context::CoreContext& ctx() const override { return ctx_; }
  const std::shared_ptr<ClientCell>& client_cell() const { return client_; }
  // The published client, or `NotInit` while `start` has not published one.
  tl::expected<std::shared_ptr<client::MIoTClient>, MIoTError> get_client() const override;
  // True once the start-up task has connected the gateways and registered the
  // stored devices (or given up): from then on only the management API adds
  // core devices.
  bool start_up_finished() const { return start_up_finished_->load(); }

 private:
  qarno::core::context::CoreContext ctx_;
  std::shared_ptr<ClientCell> client_;
  std::shared_ptr<const MijiaSettings> settings_;  // null: from the configuration at start
  std::shared_ptr<std::atomic<bool>> start_up_finished_ = std::make_shared<std::atomic<bool>>(false);
};

// The start-up task's registration step: every device of the client's map,
// one after the other, with the core device manager.
boost::asio::awaitable<void> register_device(qarno::core::device_manager::DeviceManager device_manager,
                                             std::shared_ptr<client::MIoTClient> client);

// The integration as `register_routes` published it first, or null.
const MijiaIntegration* mijia_integration();

// Installs the process-wide TLS defaults once (OpenSSL's own initialisation);
// idempotent, safe from any thread.
void ensure_tls_crypto_provider_installed();

}  // namespace qarno::mijia::integration
