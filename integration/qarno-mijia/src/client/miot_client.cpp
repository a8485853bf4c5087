/*
 * Builds the MIoT client and runs its gateways' lifecycle. `create` binds the LAN UDP socket, puts
 * the gateways' MQTT clients on the event loop and wires the repository, spec, LAN and lock
 * components. `init` starts every gateway row and then every enabled device. Each start, restart,
 * stop or delete of a virtual did runs under that id's keyed lock. `gateways_` and
 * `group_gateways_` hold the running gateways; stopping removes those entries and then retires the
 * gateway, clearing the subscription flags of its devices. A daily certificate job is registered
 * at most once per key.
 */
#include "integration/qarno-mijia/src/client/miot_client.hpp"

#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/cert/miot_storage.hpp"
#include "integration/qarno-mijia/src/cloud/gateway_user_info.hpp"
#include "qarno-common/src/config.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

namespace qarno::mijia::client {

namespace asio = boost::asio;
using asio::ip::udp;
using db::entity::mijia_gateway::ConnectType;
using db::entity::mijia_gateway::GatewayStatus;
using gateway::MipsGatewayInner;
using gateway::cloud_gateway::MipsCloudGatewayClient;
using gateway::local::MipsLocalGatewayClient;

namespace {

constexpr std::string_view kInitTarget = "qarno_mijia::client::init";
constexpr std::string_view kClientTarget = "qarno_mijia::client";

// A UDP socket bound to the first address of `text` ("host:port") that
// binds, with broadcast enabled.
tl::expected<udp::socket, std::error_code> bind_lan_socket(const asio::any_io_executor& executor,
                                                           const std::string& text) {
  const auto colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  udp::resolver resolver(executor);
  boost::system::error_code ec;
  auto found = resolver.resolve(host, port, ec);
  // A resolver error or an empty result is reported as invalid_argument, and the resolver's own
  // code is not passed on.
  if (ec || found.empty())
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));  // "could not resolve to any address"
  boost::system::error_code last;
  // Tries each resolved endpoint in order. An open or bind failure is remembered and the next
  // endpoint is tried.
  for (const auto& entry : found) {
    udp::socket socket(executor);
    boost::system::error_code e;
    socket.open(entry.endpoint().protocol(), e);
    if (!e) socket.bind(entry.endpoint(), e);
    if (e) {
      last = e;
      continue;
    }
    // Once a socket is bound, a failure to enable broadcast ends the search instead of moving on
    // to the next endpoint.
    socket.set_option(asio::socket_base::broadcast(true), e);
    if (e) return tl::unexpected(std::error_code(e.value(), std::system_category()));
    return socket;
  }
  // Every endpoint failed: the error is the last endpoint's open or bind code.
  return tl::unexpected(std::error_code(last.value(), std::system_category()));
}

}  // namespace

MIoTClientOptions MIoTClientOptions::from_config() {
  MIoTClientOptions o;
  o.storage_dir = common::config::cfg().server.data_path + "/mijia";
  o.cloud_broker = mqtt::mips_cloud_client::CloudBrokerSettings::from_config();
  o.ca_bundle = cert::ca_bundle::CaBundle::from_config();
  return o;
}

MIoTClient::Result<std::shared_ptr<MIoTClient>> MIoTClient::create(
    core::context::CoreContext ctx, qarno::repository::db::DbConnection conn,
    std::shared_ptr<const core::http::client::HttpClient> http, std::shared_ptr<const cloud::types::CloudConfig> cloud_config,
    event::MiotEventSender events, core::scheduler::SchedulerScope scheduler_scope, MIoTClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // Without a configured loop, the loop is the executor of the coroutine calling `create`.
  const asio::any_io_executor loop = options.loop ? *options.loop : executor;
  auto socket = bind_lan_socket(loop, options.lan_bind_address);
  // A socket failure returns before the client object exists, so nothing is left half built.
  if (!socket) co_return tl::unexpected(MIoTError(socket.error()));
  // The gateways' connections run on the loop too.
  if (!options.local_client.executor) options.local_client.executor = loop;
  if (!options.cloud_broker.executor) options.cloud_broker.executor = loop;

  std::shared_ptr<MIoTClient> client(new MIoTClient());
  client->executor_ = executor;
  client->loop_ = loop;
  client->device_reads_ = device_reads::DeviceReads::create(loop, options.read_cap);
  client->lan_ = lan::miot_lan::MIoTLan::create(std::move(*socket), events, std::move(options.lan));
  client->storage_dir_ = std::make_shared<const std::string>(options.storage_dir);
  client->repository_ = db::make_mijia_repository(conn);
  client->spec_ = spec::MiotSpec::create(conn, http, cert::FileMiotStorage(options.storage_dir), options.spec_hosts);
  client->http_client_ = std::move(http);
  client->cloud_config_ = std::move(cloud_config);
  client->ctx_ = std::move(ctx);
  client->event_sender_ = std::make_shared<const event::MiotEventSender>(std::move(events));
  client->conn_ = std::move(conn);
  client->scheduler_scope_ = std::move(scheduler_scope);
  client->options_ = std::move(options);
  // The keyed locks run on the caller's executor (`executor_`), not on the loop.
  client->gateway_locks_ = std::make_shared<qarno::common::KeyedLocks<std::string>>(executor);
  co_return client;
}

MIoTClient::Result<void> MIoTClient::init() {
  auto self = shared_from_this();
  // The LAN part starts before any gateway. `init_gateways` fails only when the gateway list
  // cannot be read, and then devices are not started.
  lan_->init();
  if (auto r = co_await self->init_gateways(); !r) co_return r;
  co_return co_await self->init_devices();
}

MIoTClient::Result<void> MIoTClient::init_gateways() {
  auto self = shared_from_this();
  auto rows = repository_->gateway.find_all(false);
  if (!rows) co_return tl::unexpected(MIoTError(std::move(rows.error())));
  for (const auto& listed : *rows) {
    // The management API is open meanwhile: under the lock the row is read
    // again, so a gateway deleted, disabled or already started by a call
    // that came first is left as that call left it.
    auto lock = co_await self->lock_gateway(listed.virtual_did);
    auto row = repository_->gateway.find_by_virtual_did(listed.virtual_did);
    if (!row) {
      QLOG_ERROR(kInitTarget, "启动米家网关失败: {}", MIoTError(std::move(row.error())).debug_string());
      continue;
    }
    // A deleted row, a disabled row or a gateway that is already running is skipped without
    // logging.
    if (!*row || (*row)->disabled || self->get_gateway(listed.virtual_did)) continue;
    auto started = co_await self->start_gateway(lock, std::move(**row));
    // A single gateway's failure is logged and the next row is tried.
    if (!started) QLOG_ERROR(kInitTarget, "启动米家网关失败: {}", started.error().debug_string());
  }
  co_return tl::expected<void, MIoTError>{};
}

asio::awaitable<MIoTClient::GatewayLock> MIoTClient::lock_gateway(std::string virtual_did) {
  auto locks = gateway_locks_;
  // Copies the lock table's handle, so it stays alive while the lock is awaited.
  co_return co_await locks->lock(std::move(virtual_did));
}

std::size_t MIoTClient::gateway_lock_users(std::string_view virtual_did) const {
  return gateway_locks_->users(virtual_did);
}

asio::awaitable<void> MIoTClient::lifecycle_step(std::string step, std::string virtual_did) const {
  // A hook that is a no-op when unset. It runs at the "starting" and "retiring" steps, between the
  // map changes and the connections' start or after their stop.
  if (options_.lifecycle_step) co_await options_.lifecycle_step(std::move(step), std::move(virtual_did));
}

MIoTClient::Result<void> MIoTClient::start_gateway(GatewayRow row) {
  auto self = shared_from_this();
  // The public overload takes the lock itself. The lock-taking overloads below expect that the
  // caller already holds the lock for the same id.
  auto lock = co_await self->lock_gateway(row.virtual_did);
  co_return co_await self->start_gateway(lock, std::move(row));
}

MIoTClient::Result<void> MIoTClient::start_gateway(const GatewayLock& lock, GatewayRow row) {
  auto self = shared_from_this();
  std::optional<std::string> group_id;
  // The group id is read before the row is moved into the build.
  if (row.local_info) group_id = row.local_info->group_id;
  const std::string virtual_did = lock.key();
  // The build comes before the stop. A build failure leaves any gateway already running under this
  // id untouched.
  auto built = co_await self->build_gateway(std::move(row));
  if (!built) {
    QLOG_ERROR(kInitTarget, "构建米家网关失败: {}", built.error().debug_string());
    co_return tl::unexpected(std::move(built.error()));
  }
  MipsGateway gateway = std::move(*built);
  // One running at a time under an id: both would sign in with the same
  // client id.
  co_await self->stop_gateway(lock);
  // Entered before the start: the start queues the connected event, whose
  // handler looks the gateway up and makes the connection's own
  // subscriptions (the reply topic among them). Entered afterwards, a fast
  // event loop finds nothing and every request of that connection times out.
  // Only a gateway that talks to the central gateway serves a home group; a
  // Cloud gateway whose row still carries local information is left out, so
  // that stopping it leaves no entry behind.
  const bool grouped = group_id && gateway->local();
  self->gateways_->insert(virtual_did, gateway);
  if (grouped) self->group_gateways_->insert(*group_id, gateway);
  // The hook runs after the map entries exist and before the connections start.
  co_await self->lifecycle_step("starting", virtual_did);
  if (auto started = co_await gateway->start(); !started) {
    // A failed start leaves no entry behind. The group's entry may have been
    // taken meanwhile by another gateway of the same home.
    self->gateways_->remove(virtual_did);
    if (grouped)
      if (auto entry = self->group_gateways_->get(*group_id); entry && *entry == gateway)
        self->group_gateways_->remove(*group_id);
    co_return started;
  }
  QLOG_INFO(kInitTarget, "启动米家网关:成功 {}", virtual_did);
  co_return tl::expected<void, MIoTError>{};
}

MIoTClient::Result<MipsGateway> MIoTClient::build_gateway(GatewayRow row) {
  auto self = shared_from_this();
  const std::string vdid = row.virtual_did;
  // Rows in Init or Expired status are refused. Only the Expired case is also logged.
  if (row.status == GatewayStatus::Init) co_return tl::unexpected(MIoTError::api_error("米家网关:" + vdid + "未就绪(Init)"));
  if (row.status == GatewayStatus::Expired) {
    const std::string text = "米家网关:" + vdid + "已过期";
    QLOG_ERROR(kInitTarget, "{}", text);
    co_return tl::unexpected(MIoTError::api_error(text));
  }
  std::shared_ptr<const cloud::miot_http_client::MiotCloudClient> cloud =
      cloud::miot_http_client::MiotCloudClient::create(http_client_, cloud_config_, row, *conn_);

  // A uid of 0 means the user info was not yet loaded. It is fetched and stored, then the row is
  // read again, so the certificate and group id below use the stored uid.
  if (row.uid == 0) {
    QLOG_INFO(kInitTarget, "加载用户信息");
    auto loaded = co_await cloud::gateway_user_info::load_gateway_user_info(cloud, row, repository_);
    if (!loaded) {
      QLOG_ERROR(kInitTarget, "加载网关用户信息失败: {}", loaded.error().debug_string());
      co_return tl::unexpected(std::move(loaded.error()));
    }
    auto again = repository_->gateway.find_by_virtual_did(vdid);
    if (!again) co_return tl::unexpected(MIoTError(std::move(again.error())));
    if (!*again) co_return tl::unexpected(MIoTError::general("网关不存在"));
    row = std::move(**again);
  }

  // Every event of this instance's connections carries its number.
  const std::uint64_t instance = next_instance_.fetch_add(1, std::memory_order_relaxed);
  const event::MiotEventSender events = event_sender_->stamped(instance);

  std::shared_ptr<MipsCloudGatewayClient> cloud_gateway;
  // Cloud and Auto rows get a cloud client, and Local and Auto rows get a local client. An Auto
  // gateway therefore has both.
  if (row.connect_type != ConnectType::Local) {
    auto client_id = cloud->client_id_number();
    // Without a cloud client id the build fails, even for an Auto gateway that could reach its
    // central gateway locally.
    if (!client_id) co_return tl::unexpected(std::move(client_id.error()));
    cloud_gateway = MipsCloudGatewayClient::create(row.uuid, row.cloud_server, *client_id, cloud, events,
                                                   options_.cloud_broker);
  }

  std::shared_ptr<MipsLocalGatewayClient> local_gateway;
  if (row.connect_type != ConnectType::Cloud) {
    // Missing local information is only logged. The gateway is built without a local client, so a
    // Local gateway then answers property calls with NotInitError.
    if (!row.local_info) {
      QLOG_ERROR(kInitTarget, "米家网关:{}本地信息为空", vdid);
    } else {
      // A missing CA bundle ends the build with the bundle's own error.
      if (!options_.ca_bundle) co_return tl::unexpected(options_.ca_bundle.error());
      // The certificate is tied to the storage directory, the uid, the virtual did and the cloud
      // server. A uid loaded above changes which certificate is used.
      auto certificates = cert::miot_cert::MiotCert::create(cert::FileMiotStorage(*storage_dir_), row.uid, vdid,
                                                            row.cloud_server, *options_.ca_bundle);
      if (!certificates) co_return tl::unexpected(std::move(certificates.error()));
      auto shared_cert = std::make_shared<const cert::miot_cert::MiotCert>(std::move(*certificates));
      const auto& info = *row.local_info;
      auto mqtt = mqtt::mips_local_client::LocalMipsMqttClient::create(
          vdid, shared_cert, events, info.did, info.host, info.port, ctx_->mdns(), options_.local_client);
      // The local gateway shares the cloud HTTP client and the certificate handle with the MQTT
      // client just built.
      local_gateway = MipsLocalGatewayClient::create(std::move(mqtt), cloud, shared_cert, info.group_id);
    }
  }
  co_return std::make_shared<MipsGatewayInner>(std::make_shared<const std::string>(vdid), row.connect_type,
                                               std::move(cloud), std::move(cloud_gateway), std::move(local_gateway),
                                               instance);
}

MIoTClient::Result<void> MIoTClient::restart_gateway(std::string virtual_did) {
  auto self = shared_from_this();
  auto lock = co_await self->lock_gateway(std::move(virtual_did));
  co_return co_await self->restart_gateway(lock);
}

MIoTClient::Result<void> MIoTClient::restart_gateway(const GatewayLock& lock) {
  auto self = shared_from_this();
  const std::string& virtual_did = lock.key();
  // Stopping comes before the row is read, so the restart uses the row's current contents. A row
  // that has disappeared leaves the gateway stopped and returns record_not_found.
  co_await self->stop_gateway(lock);
  auto row = repository_->gateway.find_by_virtual_did(virtual_did);
  if (!row) co_return tl::unexpected(MIoTError(std::move(row.error())));
  if (!*row)
    co_return tl::unexpected(MIoTError(qarno::repository::errors::RepositoryError::record_not_found("gateway: " + virtual_did)));
  co_return co_await self->start_gateway(lock, std::move(**row));
}

asio::awaitable<void> MIoTClient::stop_gateway(std::string virtual_did) {
  auto self = shared_from_this();
  auto lock = co_await self->lock_gateway(std::move(virtual_did));
  co_await self->stop_gateway(lock);
}

asio::awaitable<void> MIoTClient::stop_gateway(const GatewayLock& lock) {
  auto self = shared_from_this();
  // Removed from the map first, so lookups stop finding the gateway before it is shut down. If
  // nothing ran under this id, there is nothing to do.
  auto removed = self->gateways_->remove(lock.key());
  if (!removed || !*removed) co_return;
  // Only a gateway with a local client can hold a group entry, matching the `grouped` condition at
  // start.
  if (auto local = (*removed)->local()) {
    const std::string& group_id = local->group_id();
    // Another gateway may have taken the group since; only this one's entry goes.
    if (auto entry = self->group_gateways_->get(group_id); entry && *entry == *removed)
      self->group_gateways_->remove(group_id);
  }
  // The gateway left the maps above; retiring stops its connections and clears its devices' flags.
  co_await self->retire_gateway(std::move(*removed));
}

MIoTClient::Result<std::uint64_t> MIoTClient::delete_gateway(std::string virtual_did) {
  auto self = shared_from_this();
  auto lock = co_await self->lock_gateway(std::move(virtual_did));
  const std::string& vdid = lock.key();
  // The row must exist before anything stops. A missing row returns record_not_found and a running
  // gateway keeps running.
  auto row = repository_->gateway.find_by_virtual_did(vdid);
  if (!row) co_return tl::unexpected(MIoTError(std::move(row.error())));
  if (!*row)
    co_return tl::unexpected(MIoTError(qarno::repository::errors::RepositoryError::record_not_found("gateway: " + vdid)));
  co_await self->stop_gateway(lock);
  // Devices are deleted before the gateway row. If this fails, the gateway is already stopped but
  // its row stays.
  if (auto devices = repository_->device.delete_by_gateway_id(vdid); !devices)
    co_return tl::unexpected(MIoTError(std::move(devices.error())));
  auto deleted = repository_->gateway.delete_by_virtual_did(vdid);
  if (!deleted) co_return tl::unexpected(MIoTError(std::move(deleted.error())));
  // Returns the count reported by the gateway row delete.
  co_return *deleted;
}

asio::awaitable<void> MIoTClient::retire_gateway(MipsGateway gateway) {
  auto self = shared_from_this();
  // Marked stopped before the flags are cleared: a subscription that lands
  // on its connection meanwhile no longer sets a flag (see the connection
  // handlers), so none survives the clearing below.
  co_await gateway->stop();
  const auto& vdid = *gateway->virtual_did();
  co_await self->lifecycle_step("retiring", vdid);
  // Devices are matched two ways. Through a local client, every device of its home group has its
  // LAN flag cleared. Through a cloud client, the devices naming this gateway have their cloud
  // flag cleared. An Auto gateway matches both ways.
  const auto local = gateway->local();
  const bool cloud = gateway->cloud() != nullptr;
  for (const auto& device : self->devices_->values()) {
    const bool of_group = local && device->group_id() == local->group_id();
    const bool of_gateway = cloud && *device->gateway_id() == vdid;
    if (!of_group && !of_gateway)
      continue;
    device->update_status([&](device::DeviceStatus& s) {
      if (of_group) s.lan_subscribed = false;
      if (of_gateway) s.cloud_subscribed = false;
    });
  }
}

// Returns null for an id that is not running, so callers test the handle instead of an optional.
MipsGateway MIoTClient::get_gateway(std::string_view virtual_did) const {
  auto found = gateways_->get(virtual_did);
  return found ? *found : nullptr;
}

MIoTClient::DevicePtr MIoTClient::get_device(std::string_view id) const {
  std::optional<DevicePtr> found;
  // An id that starts with "mijia" is used as given. Any other id gets "mijia." put in front, e.g.
  // "12345" is looked up as "mijia.12345".
  if (id.size() >= 5 && id.substr(0, 5) == "mijia")
    found = devices_->get(id);
  else
    found = devices_->get("mijia." + std::string(id));
  return found ? *found : nullptr;
}

void MIoTClient::register_daily_mqtt_user_cert_refresh(std::string key) {
  {
    std::lock_guard lock(cert_refresh_mutex_);
    // A key that is already registered returns here, so repeated calls never start a second job.
    // Nothing in these methods removes a key.
    if (!cert_refresh_registry_.insert(key).second) return;
  }
  // The job holds the client weakly: it must not keep alive the client that
  // owns the scope which ends it.
  std::weak_ptr<MIoTClient> weak = weak_from_this();
  auto job = [weak, key]() -> asio::awaitable<void> {
    // If the client is gone the run does nothing. The scheduled job is not ended from here.
    auto self = weak.lock();
    if (!self) co_return;
    auto gateway = self->get_gateway(key);
    // The gateway is looked up again on each run. A run with no running gateway, or with a gateway
    // that has no local client, is skipped and the schedule goes on.
    if (!gateway || !gateway->local()) co_return;
    auto local = gateway->local();
    // Both handles are dropped before the renewal is awaited, so a slow renewal holds only the
    // local client.
    gateway.reset();
    self.reset();
    auto renewed = co_await local->refresh_user_cert();
    if (!renewed)
      QLOG_WARN(kClientTarget, "每日 MQTT 用户证书巡检失败 gateway={} err={}", key, renewed.error().to_string());
  };
  const auto period = options_.cert_check_period;
  // Spawned detached on `executor_`. The scheduler scope tracks the job, and the job ends with
  // that scope.
  asio::co_spawn(executor_, scheduler_scope_->track_interval(period, period, std::move(job)), asio::detached);
}

std::size_t MIoTClient::cert_jobs_started() const {
  std::lock_guard lock(cert_refresh_mutex_);
  // Counts the keys registered so far, which equals the number of jobs ever spawned by the
  // registration above.
  return cert_refresh_registry_.size();
}

bool MIoTClient::cert_refresh_registered(std::string_view key) const {
  std::lock_guard lock(cert_refresh_mutex_);
  return cert_refresh_registry_.find(key) != cert_refresh_registry_.end();
}

}  // namespace qarno::mijia::client
