#pragma once
// MipsCloudMqtt: one gateway's connection to the Xiaomi cloud's MIPS MQTT
// broker. It signs in with the OAuth client id as user name and the
// gateway's current access token as password, over TLS verified against the
// system trust store (plus `[mijia].extra_ca_file`) and the broker's host
// name, subscribes the property-change topics of single devices and turns
// each change message (plain JSON) into a property report. Reads and writes
// of cloud gateways go through the cloud HTTP API instead (client/gateway/
// cloud_gateway.hpp).
//
// Ownership: shared by handle (the cloud gateway client holds it). The
// connection's reconnect task holds only what rebuilding needs. `stop` ends
// the client: it cancels the token and waits until the task has closed the
// connection; dropping the last handle also cancels the token, as a last
// resort. The access token is never logged.

#include "integration/qarno-mijia/src/client/mqtt/client_slot.hpp"
#include "integration/qarno-mijia/src/client/mqtt/event_forwarder.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_reconnect_loop.hpp"
#include "integration/qarno-mijia/src/cloud/miot_http_client.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qarno::mijia::client::mqtt::mips_cloud_client {

using cloud::miot_http_client::MiotCloudClient;
using event::MiotEventSender;
using mqtt_client::AsyncClient;
using mqtt_client::EventLoop;

inline constexpr std::uint16_t kDefaultPort = 8883;
inline constexpr std::size_t kRequestCapacity = 10;
inline constexpr std::chrono::seconds kKeepAlive{5};

// Where the cloud broker is and how it is trusted; the connection's tuning
// (back-off unit, executor) is the local client's too.
struct CloudBrokerSettings : mqtt_reconnect_loop::ConnectionTuning {
  // The broker's host after "<cloud_server>-", optionally with ":port".
  std::string broker_host = "ha.mqtt.io.mi.com";
  // PEM CA certificates trusted besides the system store.
  std::optional<std::string> extra_ca_file{};
  // Tests only: the address connected to instead of resolving the host
  // (the certificate must still name the host).
  std::optional<std::string> connect_address{};

  // From `[mijia]`: `mqtt_broker_host` and `extra_ca_file`.
  static CloudBrokerSettings from_config();
};

class MipsCloudMqtt {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;

  // `uuid` and `cloud_server` of the gateway row, the OAuth client id, the
  // gateway's cloud HTTP client, the port (8883 when none is given, or the
  // port in `broker_host`). No input or output.
  static std::shared_ptr<MipsCloudMqtt> create(std::string uuid, std::string cloud_server, std::uint64_t client_id,
                                               std::shared_ptr<const MiotCloudClient> cloud,
                                               std::optional<std::uint16_t> port, MiotEventSender events,
                                               CloudBrokerSettings settings = CloudBrokerSettings::from_config());
  ~MipsCloudMqtt();
  MipsCloudMqtt(const MipsCloudMqtt&) = delete;
  MipsCloudMqtt& operator=(const MipsCloudMqtt&) = delete;

  // Builds the connection (with the token current now), fills the client
  // slot, starts the reconnect task and sends `MipsCloudConnected`. A failed
  // build (for example `TokenNotInit`) is the result and starts nothing.
  Result<void> start();
  // Ends the client for good: the reconnect task is cancelled, and the call
  // completes once it has closed the connection (at once when it never
  // ran). A later `start` connects nothing (`MqttNotConnected`).
  boost::asio::awaitable<void> stop();
  // A new client handle and event loop; no network traffic yet.
  Result<std::pair<AsyncClient, EventLoop>> build_mqtt_connection() const;
  // Subscribes the device's property changes (all of them without both ids)
  // at QoS 0; does not wait for the broker. `MqttNotConnected` while the slot
  // is empty, `MqttError` when the request is refused.
  Result<void> sub_property(std::string did, std::optional<std::uint16_t> siid,
                            std::optional<std::uint16_t> piid) const;

  // "device/<did>/up/properties_changed/<siid>/<piid>", or ".../#" unless
  // both ids are given.
  static std::string property_notify_topic(std::string_view did, std::optional<std::uint16_t> siid,
                                           std::optional<std::uint16_t> piid);
  // The second piece of a topic whose first piece is exactly "device".
  static std::optional<std::string> did_from_property_topic(std::string_view topic);

  const std::shared_ptr<client_slot::ClientSlot>& client_slot() const { return slot_; }
  const std::string& host() const;
  std::uint16_t port() const;
  const std::string& client_id() const;
  // Reports dropped because the MIoT event queue stayed full.
  std::uint64_t dropped_reports() const;

  struct Recipe;

 private:
  MipsCloudMqtt(std::shared_ptr<const Recipe> recipe, MiotEventSender events);

  std::shared_ptr<const Recipe> recipe_;
  MiotEventSender events_;
  qarno::common::CancellationToken cancel_;
  std::shared_ptr<mqtt_reconnect_loop::TaskEnd> ended_ = std::make_shared<mqtt_reconnect_loop::TaskEnd>();
  std::shared_ptr<client_slot::ClientSlot> slot_;
  event_forwarder::EventForwarder::Counter dropped_;
};

// The handler of every publish received from the cloud broker: a report for
// each well-formed property change, a warning and nothing else otherwise.
// `now` gives the report's time in seconds since the Unix epoch.
boost::asio::awaitable<void> handle_cloud_publish(mqtt_client::Publish publish,
                                                  std::shared_ptr<event_forwarder::EventForwarder> events,
                                                  std::uint64_t now);

}  // namespace qarno::mijia::client::mqtt::mips_cloud_client
