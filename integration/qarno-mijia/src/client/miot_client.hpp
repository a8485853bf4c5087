#pragma once
// MIoTClient: the one object through which the Mi Home integration reaches
// its devices. It owns every running gateway (one per linked Xiaomi account),
// every running device entity, the miIO LAN transport, and what gateways and
// devices share: the HTTP client, the Xiaomi cloud settings, the MIoT event
// queue's sending side, the Mi Home repositories, the specification cache
// and a scheduler scope for the daily certificate checks.
//
// Start-up (`init`): the LAN receive task, then every enabled gateway row,
// then every enabled device row. At run time gateways are restarted,
// stopped and deleted through `restart_gateway` / `stop_gateway` /
// `delete_gateway`, devices started through `start_enabled_device_by_did`;
// every property read and write goes through `get_properties` /
// `set_properties`, which pick the transport.
//
// The calls that start, stop, restart or delete one gateway run one after
// another, in the order they were made: each holds the gateway's lock from
// its first look at the maps or the row to the end of its start or stop.
// So each ends with the state it names (stopped; running with its new
// connection; gone), and of two calls made at once the later decides.
//
// Ownership and threads: shared by handle (`std::shared_ptr`) between the
// integration's tasks, the management API and the scheduler's jobs. Fields
// are fixed after `create` except the three maps, the gateway locks and the
// certificate-job registry, which are concurrent; no entry of them is held
// while anything waits. Gateways and entities are shared handles taken out
// of the maps.

#include "integration/qarno-mijia/src/cert/ca_bundle.hpp"
#include "integration/qarno-mijia/src/client/device_reads.hpp"
#include "integration/qarno-mijia/src/client/gateway/mips_gateway.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_cloud_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips_local_client.hpp"
#include "integration/qarno-mijia/src/cloud/types.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "integration/qarno-mijia/src/db/repository.hpp"
#include "integration/qarno-mijia/src/device/miot_device.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "integration/qarno-mijia/src/lan/miot_lan.hpp"
#include "integration/qarno-mijia/src/spec/miot_spec.hpp"
#include "qarno-common/src/keyed_lock.hpp"
#include "qarno-core/src/context.hpp"
#include "qarno-core/src/http/client/client.hpp"
#include "qarno-core/src/scheduler.hpp"
#include "qarno-core/src/utils/concurrent_map.hpp"
#include "qarno-repository/src/db.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::mijia::client {

using gateway::MiotProperty;
using gateway::MipsGateway;
using gateway::PropertyAddress;

// Where the client's outside services are and how its timers run; the hub
// takes everything from the configuration, tests point it at local peers.
struct MIoTClientOptions {
  std::string storage_dir;  // "<data_path>/mijia"
  std::optional<spec::MiotSpec::Hosts> spec_hosts{};  // `[mijia]` when absent
  mqtt::mips_cloud_client::CloudBrokerSettings cloud_broker{};
  // The CA bundle handed to local gateway connections, or why there is
  // none (a local gateway then fails to build with that error).
  tl::expected<std::shared_ptr<const cert::ca_bundle::CaBundle>, MIoTError> ca_bundle{};
  mqtt::mips_local_client::LocalClientSettings local_client{};
  std::chrono::nanoseconds cert_check_period = std::chrono::hours(24);
  // The LAN socket's address text ("host:port").
  std::string lan_bind_address = "0.0.0.0:0";
  lan::miot_lan::MIoTLan::Options lan{};
  // The Mi Home loop, where the MQTT connections, the LAN socket and the
  // device reads run. None: the executor `create` is called on.
  std::optional<boost::asio::any_io_executor> loop{};
  // Outstanding device reads per gateway (`DeviceReads`).
  std::size_t read_cap = device_reads::kOutstandingCap;
  // Tests only: awaited at two steps of a gateway's life, with the step's
  // name and the gateway's id, while the call that took the step holds the
  // gateway's lock: "starting" (the new gateway is in the maps, its
  // connections not yet started) and "retiring" (a stopped gateway's
  // connections are closed, its devices' flags not yet cleared).
  std::function<boost::asio::awaitable<void>(std::string step, std::string virtual_did)> lifecycle_step{};

  static MIoTClientOptions from_config();
};

class MIoTClient : public std::enable_shared_from_this<MIoTClient> {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;
  using DevicePtr = std::shared_ptr<device::MiotDeviceEntity>;
  using GatewayMap = core::utils::ConcurrentStringMap<MipsGateway>;
  using DeviceMap = core::utils::ConcurrentStringMap<DevicePtr>;
  using GatewayRow = db::entity::mijia_gateway::Model;
  using DeviceRow = db::entity::miot_device::Model;

  // Binds the LAN socket (an `IoError` when no address of the bind text
  // binds or broadcast cannot be enabled) and builds the LAN transport, the
  // repositories and the specification cache on the calling executor.
  static Result<std::shared_ptr<MIoTClient>> create(core::context::CoreContext ctx,
                                                    qarno::repository::db::DbConnection conn,
                                                    std::shared_ptr<const core::http::client::HttpClient> http,
                                                    std::shared_ptr<const cloud::types::CloudConfig> cloud_config,
                                                    event::MiotEventSender events,
                                                    core::scheduler::SchedulerScope scheduler_scope,
                                                    MIoTClientOptions options = MIoTClientOptions::from_config());

  // The LAN receive task, every enabled gateway (a failing one is logged and
  // skipped), then every enabled device; the devices' result is the result.
  Result<void> init();

  // --- gateways -------------------------------------------------------------
  // Each call below without a lock takes the gateway's lock itself; the
  // forms with a lock act on the locked gateway for a caller that holds it
  // across more steps (`lock_gateway`).
  using GatewayLock = qarno::common::KeyedLock<std::string>;
  // Waits until no other call holds the gateway's lock; callers are served
  // in the order they asked. Not reentrant.
  boost::asio::awaitable<GatewayLock> lock_gateway(std::string virtual_did);
  // Calls that hold or wait for the gateway's lock.
  std::size_t gateway_lock_users(std::string_view virtual_did) const;

  // Stops the gateway, reads its row again and starts it (also a disabled
  // or never started one). A missing row is `RecordNotFound` and leaves
  // nothing running. On failure the gateway is in neither map.
  Result<void> restart_gateway(std::string virtual_did);
  Result<void> restart_gateway(const GatewayLock& lock);
  // Takes the gateway out of the maps and ends it (`MipsGatewayInner::stop`):
  // its reconnect tasks end, requests in flight are answered at once, and
  // the call completes once its connections are closed, so a successor
  // never meets it on the broker. Then the subscription flags of its devices
  // are cleared as a lost connection clears them (`lan_subscribed` of its
  // home group for a local client, `cloud_subscribed` of its devices for a
  // cloud client): the next connection subscribes them again. Succeeds also
  // when nothing ran.
  boost::asio::awaitable<void> stop_gateway(std::string virtual_did);
  boost::asio::awaitable<void> stop_gateway(const GatewayLock& lock);
  // Builds and starts the gateway of a row and enters it into the maps; a
  // gateway it replaces there is stopped (as above) before the start. With
  // a lock, the row must be of the locked gateway.
  Result<void> start_gateway(GatewayRow row);
  Result<void> start_gateway(const GatewayLock& lock, GatewayRow row);
  // Stops the gateway, then deletes its device rows and its row; the
  // number of gateway rows deleted. A missing row is `RecordNotFound` and
  // nothing is done.
  Result<std::uint64_t> delete_gateway(std::string virtual_did);
  // Builds (does not start) the gateway of a row.
  Result<MipsGateway> build_gateway(GatewayRow row);
  // Registers, once per key for the client's life, a job that every
  // `cert_check_period` renews the client certificate of the local gateway
  // running under `key` when it is close to expiry.
  void register_daily_mqtt_user_cert_refresh(std::string key);
  bool cert_refresh_registered(std::string_view key) const;
  // Daily certificate jobs started so far.
  std::size_t cert_jobs_started() const;

  // --- devices --------------------------------------------------------------
  // An id starting with "mijia" is looked up as it is, any other with
  // "mijia." in front. Never waits.
  DevicePtr get_device(std::string_view id) const;
  // Starts the device of one row: build, subscription, then the map.
  Result<void> start_devices(DeviceRow row, std::shared_ptr<const qarno::common::Json> manufacturers);
  // The running entity of that did, started first when it is not running.
  Result<DevicePtr> start_enabled_device_by_did(std::string did,
                                                std::shared_ptr<const qarno::common::Json> manufacturers);
  // The entity of a row (no side effect on the maps).
  Result<DevicePtr> build_device(DeviceRow row, std::shared_ptr<const qarno::common::Json> manufacturers);
  // Subscribes the device's property notifications: on the local central
  // gateway of its home, and, for a device of a Cloud gateway, on the cloud
  // broker. Failures are logged and leave the flag false.
  boost::asio::awaitable<void> start_device(DevicePtr entity);

  // --- property access --------------------------------------------------------
  // `device_id` is the core id ("mijia.<did>"), looked up exactly. Reads
  // through a gateway are also queued as property reports.
  // Values of properties whose write ended while the read was on its way
  // are not reported (`DeviceReads::wrote`).
  Result<std::vector<MiotProperty>> get_properties(std::string device_id, std::vector<PropertyAddress> props);
  // Marks the write ended on the device reads, whatever its outcome, before
  // it returns.
  Result<void> set_properties(std::string device_id, std::vector<MiotProperty> props);
  // `set_properties`, telling of a write the gateway or the device
  // acknowledged how it went, when it was sent and when it was marked ended.
  struct PropertyWrite {
    device_reads::DeviceReads::Clock::time_point sent{};   // before the request left
    device_reads::DeviceReads::Clock::time_point ended{};  // `DeviceReads::wrote`
    bool through_gateway = false;  // not the LAN: its reads are fed back as reports
    std::string did;               // the bare Xiaomi id
  };
  Result<PropertyWrite> write_properties(std::string device_id, std::vector<MiotProperty> props);

  // `get_properties` in its two steps, for reads whose requesters wait until
  // a deadline (`DeviceReads`): the read through the transport the routing
  // picks (the local gateway stops waiting at `deadline`), then the reports.
  struct PropertyRead {
    std::vector<MiotProperty> values;
    bool through_gateway = false;  // such values are to be queued as reports
    std::string did;               // the bare Xiaomi id
  };
  Result<PropertyRead> read_properties(std::string device_id, std::vector<PropertyAddress> props,
                                       ReadDeadlinePtr deadline);
  // Queues each value as a property report of `did` fed back by the hub,
  // in order, standing for what `as` says (`PropertyReportEvent`'s source,
  // `heard` and `ended`); with `keep`, only the values it passes, each
  // asked just before it is queued.
  struct FedBack {
    event::PropertyReportEvent::Source source = event::PropertyReportEvent::Source::Answer;
    device_reads::DeviceReads::Clock::time_point heard{};
    device_reads::DeviceReads::Clock::time_point ended{};
  };
  using KeepReport = std::function<bool(const MiotProperty&)>;
  boost::asio::awaitable<void> queue_reports(std::string did, std::vector<MiotProperty> values, FedBack as,
                                             KeepReport keep = {});
  // The device reads of the core's commands (merged, capped per gateway).
  const std::shared_ptr<device_reads::DeviceReads>& device_reads() const { return device_reads_; }
  // Where the MQTT connections, the LAN socket and the device reads run.
  const boost::asio::any_io_executor& loop() const { return loop_; }

  // --- shared services --------------------------------------------------------
  const GatewayMap& gateways() const { return *gateways_; }
  const GatewayMap& group_gateways() const { return *group_gateways_; }
  const DeviceMap& devices() const { return *devices_; }
  MipsGateway get_gateway(std::string_view virtual_did) const;
  const std::shared_ptr<const core::http::client::HttpClient>& http_client() const { return http_client_; }
  const std::shared_ptr<const cloud::types::CloudConfig>& cloud_config() const { return cloud_config_; }
  const core::context::CoreContext& ctx() const { return *ctx_; }
  const std::shared_ptr<lan::miot_lan::MIoTLan>& lan() const { return lan_; }
  const std::shared_ptr<spec::MiotSpec>& spec() const { return spec_; }
  const std::shared_ptr<const std::string>& storage_dir() const { return storage_dir_; }
  const event::MiotEventSender& event_sender() const { return *event_sender_; }
  const db::MijiaRepository& repository() const { return repository_; }
  const qarno::repository::db::DbConnection& conn() const { return *conn_; }
  // The CA bundle handed to local gateway connections (or why there is none).
  const tl::expected<std::shared_ptr<const cert::ca_bundle::CaBundle>, MIoTError>& ca_bundle() const {
    return options_.ca_bundle;
  }

 private:
  MIoTClient() = default;
  Result<void> init_gateways();
  Result<void> init_devices();
  // The end of a gateway that has left the maps (see `stop_gateway`).
  boost::asio::awaitable<void> retire_gateway(MipsGateway gateway);
  boost::asio::awaitable<void> lifecycle_step(std::string step, std::string virtual_did) const;

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor loop_;
  std::shared_ptr<device_reads::DeviceReads> device_reads_;
  std::shared_ptr<const core::http::client::HttpClient> http_client_;
  std::shared_ptr<GatewayMap> gateways_ = std::make_shared<GatewayMap>();
  std::shared_ptr<GatewayMap> group_gateways_ = std::make_shared<GatewayMap>();
  std::shared_ptr<const cloud::types::CloudConfig> cloud_config_;
  std::shared_ptr<lan::miot_lan::MIoTLan> lan_;
  std::optional<core::context::CoreContext> ctx_;  // set by create
  std::shared_ptr<DeviceMap> devices_ = std::make_shared<DeviceMap>();
  std::shared_ptr<spec::MiotSpec> spec_;
  std::shared_ptr<const std::string> storage_dir_;
  std::shared_ptr<const event::MiotEventSender> event_sender_;
  db::MijiaRepository repository_;
  std::optional<qarno::repository::db::DbConnection> conn_;
  std::optional<core::scheduler::SchedulerScope> scheduler_scope_;
  MIoTClientOptions options_;
  std::shared_ptr<qarno::common::KeyedLocks<std::string>> gateway_locks_;
  // The next gateway instance number (`MipsGatewayInner::instance`).
  std::atomic<std::uint64_t> next_instance_{1};

  mutable std::mutex cert_refresh_mutex_;
  std::set<std::string, std::less<>> cert_refresh_registry_;  // guarded by cert_refresh_mutex_
};

}  // namespace qarno::mijia::client
