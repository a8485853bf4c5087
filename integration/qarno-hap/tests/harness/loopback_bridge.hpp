#pragma once
// Test harness: HomeKit bridges served on 127.0.0.1, built as the hub builds
// a running bridge: a `hap_bridge` row in a migrated store, its `DbStorage`,
// its `Config` from the row (host 127.0.0.1), its `BridgeContext` over the
// core objects, the HAP server, and a `HapBridge` running its event loop
// with an mDNS responder whose registrations are recorded instead of sent.
// `bridge_host.cpp` offers it to Node scripts over stdin/stdout; C++ tests
// use it directly.
//
// A bridge's accessories: aid 1 is the bridge itself (its information
// service), then one accessory per `AccessorySpec` from aid 2 (or
// `first_aid`): a virtual
// accessory of a type (value mode `State`, its core device registered), or a
// device shaped like a Mi Home device of a type, converted by the mapper
// (`SyncWrite`, played by `FakeDevices`). The models are the hub's own.

#include "integration/qarno-hap/src/proto/bridge.hpp"
#include "integration/qarno-hap/src/db/repository.hpp"
#include "integration/qarno-hap/src/proto/tcp/api/context.hpp"
#include "integration/qarno-hap/src/proto/tcp/tcp_server.hpp"
#include "integration/qarno-hap/src/integration/hap_integration.hpp"
#include "integration/qarno-hap/tests/bridge_support.hpp"
#include "integration/qarno-hap/tests/harness/fake_devices.hpp"
#include "tests/support/temp_dir.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qarno::hap::test {

struct AccessorySpec {
  bool is_virtual = true;
  core::model::device::DeviceType type{core::model::device::DeviceType::Kind::Lightbulb};
  // Replaces the model's own value mode.
  std::optional<types::value_mode::ValueMode> mode;
};

// An accessory a harness bridge serves.
struct BuiltAccessory {
  std::int64_t aid = 0;
  std::string did;  // its core device; empty for the bridge's own
  std::string type;
  bool is_virtual = false;
  types::value_mode::ValueMode mode = types::value_mode::ValueMode::State;
};

struct LoopbackBridgeOptions {
  std::optional<std::uint64_t> max_peers;
  // The first pair-setup's server value B gets a leading zero byte (sent one
  // byte short), to exercise the controller's padding.
  bool srp_b_leading_zero = false;
  proto::tcp::api::ServerLimits limits;
  std::vector<AccessorySpec> accessories;
  // The aid of the first of `accessories`; the hub's aids need not start
  // right after the bridge's own.
  std::int64_t first_aid = 2;
};

// The `_hap._tcp` registrations of a bridge, as the responder made them.
class RecordingMdns final : public proto::mdns::Mdns {
 public:
  void register_service(std::string_view service_type, std::string_view name, std::uint16_t port,
                        const std::map<std::string, std::string>& txt) override;
  std::size_t count() const;
  // The TXT record of the latest registration (empty before the first).
  std::map<std::string, std::string> latest_txt() const;
  std::uint16_t latest_port() const;

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::map<std::string, std::string> txt_;
  std::uint16_t port_ = 0;
};

struct LoopbackHostOptions {
  int threads = 2;
  // How long the core waits for a device's answer.
  std::chrono::nanoseconds command_timeout = core::state::StateMachine::kDefaultTimeout;
  // Where the core store's file goes (it must outlive the host); empty: the
  // core store is in memory.
  std::filesystem::path core_store_dir;
};

// A migrated store in a temporary directory, the core objects, the fake
// devices behind them and the integration's forwarding of core changes to
// the bridges started on it, for any number of bridges.
class LoopbackHost {
 public:
  explicit LoopbackHost(const LoopbackHostOptions& options = {});
  // Stops the core's threads before anything they use goes.
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  const db::HapRepository& repository() const { return repository_; }
  CoreServices& core() { return *core_; }
  FakeDevices& devices() { return *devices_; }
  // The bridges the core changes are forwarded to.
  const std::shared_ptr<integration::BridgeMap>& bridges() const { return bridges_; }
  // The I/O loops the bridges' connections run on (as many as the core has
  // threads); stopped before the core goes.
  const std::shared_ptr<common::IoLoops>& loops() const { return loops_; }
  std::int64_t next_bridge_id() { return next_bridge_id_++; }
  // Numbers the core devices of all bridges apart.
  std::int64_t next_device_number() { return next_device_number_++; }

 private:
  qarno::testing::TempDir dir_;
  std::optional<qarno::repository::db::DbConnection> conn_;
  db::HapRepository repository_;
  std::unique_ptr<CoreServices> core_;
  std::shared_ptr<common::IoLoops> loops_;
  std::unique_ptr<FakeDevices> devices_;
  std::shared_ptr<integration::BridgeMap> bridges_ = std::make_shared<integration::BridgeMap>();
  std::int64_t next_bridge_id_ = 1;
  std::int64_t next_device_number_ = 1;
};

class LoopbackBridge {
 public:
  // A new bridge row with a fresh identity, served on 127.0.0.1.
  static tl::expected<std::unique_ptr<LoopbackBridge>, std::string> start(LoopbackHost& host,
                                                                         const LoopbackBridgeOptions& options = {});
  ~LoopbackBridge();

  std::int64_t bridge_id() const { return bridge_id_; }
  std::uint16_t port() const { return config_->port; }
  const storage::config::Config& config() const { return *config_; }
  const accessory::BridgeContext& context() const { return bridge_->context(); }
  std::string setup_code() const { return config_->pin.to_string(); }
  const std::vector<BuiltAccessory>& accessories() const { return accessories_; }

  // From the bridge's row.
  std::vector<types::pairing::Pairing> pairings() const;
  std::int32_t stored_status_flag() const;
  // The "sf" value of the latest advertisement; -1 before the first.
  int advertised_status_flag() const;
  const RecordingMdns& mdns() const { return *mdns_; }
  // The pairing events of the bridge's bus so far: "created <uuid>
  // <permissions>", "removed <uuid> <remaining>".
  std::vector<std::string> events() const;

  proto::tcp::api::ServerState& server_state() const { return *server_->state(); }
  void stop();

 private:
  LoopbackBridge() = default;

  std::int64_t bridge_id_ = 0;
  db::HapRepository repository_;
  std::shared_ptr<const storage::config::Config> config_;
  std::shared_ptr<RecordingMdns> mdns_;
  std::shared_ptr<proto::tcp::TcpServer> server_;
  std::optional<proto::HapBridge> bridge_;
  std::vector<BuiltAccessory> accessories_;
  std::unique_ptr<crypto::RandomSource> setup_random_;
  mutable std::mutex events_mutex_;
  mutable std::optional<accessory::event::EventReceiver> receiver_;
  mutable std::vector<std::string> events_;
};

}  // namespace qarno::hap::test
