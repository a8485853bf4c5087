#pragma once
// LocalMipsMqttClient: one gateway's connection to the MQTT broker on the
// Xiaomi central gateway in the local network. It finds the broker (an
// address, or a host name resolved through the core mDNS service), connects
// over TLS with the gateway's client certificate (the server's certificate
// is not checked: SkipServerVerification), sends requests in the MIPS
// envelope and pairs each reply with its request by message id, and turns
// the gateway's device notifications into property reports.
//
// Topics (the id is the gateway's virtual_did): requests go to
// "master/<topic>" at QoS 2 with the reply topic "<id>/reply"; the client
// subscribes "<id>/#" and "<id>/appMsg/devListChange" (`on_connect`) and
// one "master/appMsg/notify/iot/<did>/property/#" per device.
//
// Ownership: shared by handle (the local gateway client holds it, and so
// does every request in flight). The reconnect task holds only what
// rebuilding and receiving need. `stop` is what ends the client: it cancels
// the token, answers the requests in flight at once and waits until the task
// has closed the connection. Dropping the last handle also cancels the
// token, as a last resort; requests still waiting then end by their
// time-out.

#include "integration/qarno-mijia/src/cert/miot_cert.hpp"
#include "integration/qarno-mijia/src/client/read_deadline.hpp"
#include "integration/qarno-mijia/src/client/mqtt/client_slot.hpp"
#include "integration/qarno-mijia/src/client/mqtt/event_forwarder.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mips.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_client.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_reconnect_loop.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "integration/qarno-mijia/src/utils/crypto.hpp"
#include "qarno-common/src/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qarno::core::mdns {
class CoreMdns;
}

namespace qarno::mijia::client::mqtt::mips_local_client {

using cert::miot_cert::MiotCert;
using event::MiotEventSender;
using mips::MipsMessage;
using mqtt_client::AsyncClient;
using mqtt_client::EventLoop;
using mqtt_client::QoS;

inline constexpr std::size_t kRequestCapacity = 100;
inline constexpr std::chrono::seconds kKeepAlive{60};
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr std::chrono::milliseconds kResolveTimeout{5000};
// Requests given up at their requester's deadline whose replies are still
// recognised (and dropped quietly) when they come late; the oldest go first.
inline constexpr std::size_t kGivenUpMemory = 4096;

// Knobs tests turn; production uses the defaults. The connection's tuning
// (back-off unit, executor) is the cloud client's too.
struct LocalClientSettings : mqtt_reconnect_loop::ConnectionTuning {
  // Source of message ids (and RPC ids); the id counter stands in when it
  // fails.
  utils::crypto::RandomSource random = utils::crypto::system_random;
};

class LocalMipsMqttClient {
 public:
  template <class T>
  using Result = boost::asio::awaitable<tl::expected<T, MIoTError>>;

  // No input or output: the topics, an empty slot and pending table, the id
  // counter at 0.
  static std::shared_ptr<LocalMipsMqttClient> create(std::string id, std::shared_ptr<const MiotCert> certificates,
                                                     MiotEventSender events, std::string local_text,
                                                     std::string host, std::uint16_t port,
                                                     std::shared_ptr<const core::mdns::CoreMdns> mdns,
                                                     LocalClientSettings settings = {});
  ~LocalMipsMqttClient();
  LocalMipsMqttClient(const LocalMipsMqttClient&) = delete;
  LocalMipsMqttClient& operator=(const LocalMipsMqttClient&) = delete;

  // Builds the connection, fills the slot, starts the reconnect task and
  // sends `MipsLocalConnected` (before the broker has accepted: requests
  // made in answer wait in the queue).
  Result<void> start();
  // Ends the client for good: the reconnect task is cancelled, every
  // request waiting for its reply is answered `MqttNotConnected` at once
  // and so is every later one, and the call completes once the task has
  // closed the connection (at once when it never ran). A later `start`
  // connects nothing (`MqttNotConnected`).
  boost::asio::awaitable<void> stop();
  bool stopped() const;
  // The client's own subscriptions: "<id>/#", then the device-list topic.
  Result<void> on_connect() const;
  // One filter; does not wait for the broker. `MqttNotConnected` while the
  // slot is empty, `MqttError` when refused.
  Result<void> subscribe(std::string topic, QoS qos) const;
  // `request_timeout` with 5 seconds.
  Result<MipsMessage> request(std::string topic, std::string payload, ReadDeadlinePtr deadline = nullptr) const;
  // Publishes `payload` in an envelope to "master/<topic>" and waits for the
  // reply with the same message id: `MqttNotConnected` without a
  // connection, `MqttError` when refused, `MqttTimeout` when nothing came in
  // time, `MqttNotConnected` at once when the client is stopped meanwhile.
  // No pending entry outlives the call.
  //
  // With a `deadline`, the wait also ends when the requesters of the read
  // stop waiting (at the deadline as it stands then): a request whose
  // deadline came before its time-out is given up quietly (`MqttTimeout`
  // without the time-out's error line) and counted, however late its
  // executor gets to it, and a reply that still comes before the time-out
  // would have ended is dropped quietly and counted.
  Result<MipsMessage> request_timeout(std::string topic, std::string payload, std::chrono::milliseconds timeout,
                                      ReadDeadlinePtr deadline = nullptr) const;
  // A new client handle and event loop; no network traffic yet.
  Result<std::pair<AsyncClient, EventLoop>> build_mqtt_connection() const;

  // A 32-bit id from the random source, or the next value of the id counter.
  std::uint32_t next_id() const;

  const std::string& id() const;
  const std::string& reply_topic() const;
  const std::string& device_list_topic() const;
  const std::string& local_text() const;
  const std::string& host() const;
  std::uint16_t port() const;
  const std::shared_ptr<client_slot::ClientSlot>& client_slot() const { return slot_; }
  // Requests waiting for their reply.
  std::size_t pending() const;
  // Requests given up at their requester's deadline, and replies that came
  // for such requests.
  std::uint64_t given_up() const;
  std::uint64_t late_replies() const;
  // Reports dropped because the MIoT event queue stayed full.
  std::uint64_t dropped_reports() const;

  struct Recipe;
  struct Shared;

 private:
  LocalMipsMqttClient(std::shared_ptr<const Recipe> recipe, MiotEventSender events);

  std::shared_ptr<const Recipe> recipe_;
  std::shared_ptr<Shared> shared_;
  MiotEventSender events_;
  qarno::common::CancellationToken cancel_;
  std::shared_ptr<mqtt_reconnect_loop::TaskEnd> ended_ = std::make_shared<mqtt_reconnect_loop::TaskEnd>();
  std::shared_ptr<client_slot::ClientSlot> slot_;
};

// The broker's address: `host` when it is an IP address literal, else the
// first address the mDNS service finds for it within 5 seconds
// (`ApiError` "mDNS 解析超时: <host>" and the like otherwise).
boost::asio::awaitable<tl::expected<std::string, MIoTError>> resolve_connect_host(
    std::string host, std::shared_ptr<const core::mdns::CoreMdns> mdns,
    std::chrono::milliseconds limit = kResolveTimeout);

}  // namespace qarno::mijia::client::mqtt::mips_local_client
