#pragma once
// The Mi Home runtime against its peers: the real core (store in a
// temporary file, bus, state machine, device registry), mosquitto with the
// local gateway's and the cloud's listeners, the fake central gateway, and
// the local HTTPS server playing the Xiaomi cloud. One gateway row ("gw1")
// and, unless told otherwise, one enabled light ("1001": on/off, brightness,
// colour temperature in kelvin) whose specification, manufacturer table and
// mapping rule are ready in the store.

#include "integration/qarno-mijia/src/client/device_reads.hpp"
#include "integration/qarno-mijia/src/db/entity/mijia_gateway.hpp"
#include "integration/qarno-mijia/src/db/entity/miot_device.hpp"
#include "integration/qarno-mijia/src/integration/mijia_integration.hpp"
#include "integration/qarno-mijia/src/lan/proto/message.hpp"
#include "integration/qarno-mijia/tests/mqtt_fixtures.hpp"
#include "qarno-core/tests/support/async.hpp"
#include "qarno-core/tests/support/core_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qarno::mijia::testing {

inline constexpr const char* kVdid = "gw1";
inline constexpr std::int64_t kUid = 10;
inline constexpr std::int64_t kHomeId = 77;
inline constexpr const char* kDid = "1001";
inline constexpr const char* kUrn = "urn:miot-spec-v2:device:light:0000A001:qarno-lamp1:1";
inline constexpr const char* kPower = "mijia.1001.attr.2.1";
inline constexpr const char* kBrightness = "mijia.1001.attr.2.2";
inline constexpr const char* kColorTemp = "mijia.1001.attr.2.3";

struct RuntimeOptions {
  db::entity::mijia_gateway::ConnectType connect_type = db::entity::mijia_gateway::ConnectType::Local;
  std::int64_t pid = 0;
  bool with_device = true;
  // Timeout of the state machine's round trips.
  std::chrono::milliseconds reply_timeout{2000};
  // Devices the LAN transport knows from the start (did, token).
  std::vector<std::pair<std::uint32_t, lan::proto::message::Token>> lan_devices{};
  // Outstanding device reads per gateway.
  std::size_t read_cap = client::device_reads::kOutstandingCap;
  // Awaited at the client's gateway lifecycle steps (`MIoTClientOptions`).
  std::function<boost::asio::awaitable<void>(std::string step, std::string virtual_did)> lifecycle_step{};
};

// The light's specification and the manufacturer table, cached fresh under
// `storage_root` ("<data_path>/mijia"), and its mapping rule in the store.
void prepare_light_spec(const std::filesystem::path& storage_root, const db::MijiaRepository& repository);
// An enabled light of gateway "gw1" in home 77 of account 10.
db::entity::miot_device::Model light_device_row(std::string did, std::int64_t pid);
// The account's gateway row reaching the central gateway at 127.0.0.1:`port`.
db::entity::mijia_gateway::Model light_gateway_row(const CloudAccount& account, int local_port,
                                                   db::entity::mijia_gateway::ConnectType type);
// Lets the gateway's client certificate in on the local listener.
void allow_gateway(MiHomeBroker& broker);

using qarno::testing::eventually;

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the integration and waits until the device (if any) is a core
  // device with its states.
  void start();

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt_.run(std::move(aw));
  }

  std::shared_ptr<client::MIoTClient> client() const;
  boost::asio::any_io_executor executor() { return rt_.executor(); }
  // The Mi Home loop (one thread), where the integration's listener, event
  // loop and MQTT connections run.
  boost::asio::any_io_executor loop() { return loop_.executor(); }
  const qarno::core::context::CoreContext& ctx() const { return ctx_; }
  qarno::core::state::StateMachine& states() { return sm_; }
  qarno::core::eventbus::Eventbus& bus() { return bus_; }
  const qarno::core::testing::TestStore& store() const { return store_; }
  db::MijiaRepository repository() const;
  MiHomeBroker& broker() { return broker_; }
  FakeCentralGateway& central() { return *central_; }
  CloudAccount& account() { return account_; }
  integration::MijiaSettings settings();
  db::entity::mijia_gateway::Model gateway_row() const;
  db::entity::miot_device::Model device_row(std::string did = kDid) const;

 private:
  RuntimeOptions options_;
  MiHomeBroker broker_;
  CloudAccount account_{kVdid, kUid, broker_.pki()};
  std::unique_ptr<FakeCentralGateway> central_;
  qarno::testing::TempDir data_;
  // Both are shut down (their queued handlers destroyed) before either is
  // destroyed (`end_runtime`): the client, held by the loop's tasks, holds
  // objects made on either of them.
  qarno::core::testing::AsyncRunner loop_{1};
  qarno::core::testing::AsyncRunner rt_{3};
  qarno::core::testing::TestStore store_;
  qarno::core::eventbus::Eventbus bus_ = qarno::core::eventbus::Eventbus::create();
  qarno::core::state::StateMachine sm_;
  qarno::core::device_manager::DeviceManager dm_;
  qarno::core::context::CoreContext ctx_;
  std::shared_ptr<integration::ClientCell> cell_ = std::make_shared<integration::ClientCell>();
  std::optional<integration::MijiaIntegration> integration_;
};

}  // namespace qarno::mijia::testing
