#pragma once
// The MQTT version 5 client under both MIPS connections (the local central
// gateway and the cloud broker), split in two like the transports expect:
//
// - `AsyncClient`, a cheap copyable handle that puts publish, subscribe and
//   disconnect requests into a bounded request queue;
// - `EventLoop`, which owns the network connection (libmosquitto, driven
//   from Asio: its socket is watched by the reactor, no thread of its own).
//   Each `poll` does input and output and yields one event: a received
//   packet, a note of a sent request, or a connection error. The first poll
//   connects; a poll after an error connects again with the same options.
//
// Requests wait in the queue until the broker has accepted the connection
// (CONNACK), then go out in order. When a connection breaks, requests that
// wait for room in the queue fail (`MqttError` ConnectionLost) instead of
// waiting for a connection that may never come; queued ones stay for the
// next connection of the same loop. Destroying the event loop sends a
// DISCONNECT when the broker has accepted the connection (before its CONNACK
// the socket is just closed), closes the connection and fails every later
// request (`QueueClosed`); it may be destroyed on any thread, and once it has
// been polled that end runs on the poll's executor (at once when the
// destroying thread is already running there).
//
// Received messages are acknowledged automatically. A host name is resolved
// by the event loop itself, asynchronously, at every connection attempt (a
// resolution failure is a connection error like any other); libmosquitto
// only ever sees an address, since it would resolve with a blocking call.

#include "integration/qarno-mijia/src/types/error_payloads.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct ssl_ctx_st;

namespace qarno::mijia::client::mqtt::mqtt_client {

using mijia::types::error::MqttError;

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

struct Credentials {
  std::string username;
  std::string password;  // never written to a log line
};

// A TLS client context built by the caller (trust, client certificate,
// verification, host-name check); every connection made from the same
// options shares it.
using SslContextPtr = std::shared_ptr<ssl_ctx_st>;

struct MqttOptions {
  std::string client_id;
  std::string host;  // an address literal, or a name resolved at each attempt
  std::uint16_t port = 1883;
  // Connect to this address instead of resolving `host` (tests aim a named
  // broker at a loopback address this way; TLS still names `host`).
  std::optional<std::string> connect_address{};
  std::chrono::seconds keep_alive{60};
  bool clean_start = true;
  std::optional<Credentials> credentials{};
  SslContextPtr tls{};  // none: plain TCP
  std::size_t request_capacity = 10;
  // From the start of a connection attempt to the broker's CONNACK.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
};

// Packets as the event loop reports them. `pkid` is the packet identifier.
struct ConnAck {
  int reason_code = 0;  // 0: accepted
};
struct Publish {
  std::string topic;  // the bytes as received
  std::string payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
};
struct PubAck {  // QoS 1 flow of one of our publishes completed
  int pkid = 0;
  int reason_code = 0;
};
struct PubComp {  // QoS 2 flow of one of our publishes completed
  int pkid = 0;
  int reason_code = 0;
};
struct SubAck {
  int pkid = 0;
  std::vector<int> return_codes;  // granted QoS, or a reason code >= 0x80
};
struct Disconnect {  // the broker's DISCONNECT
  int reason_code = 0;
};
using Packet = std::variant<ConnAck, Publish, PubAck, PubComp, SubAck, Disconnect>;

// Debug form, e.g. ConnAck(ConnAck { code: 0 }), Publish(Topic = a/b, Qos = AtMostOnce, Retain = false,
// Payload Size = 5): a publish shows no packet id, its payload only by size.
std::string debug_string(const Packet& packet);

struct Incoming {
  Packet packet;
};
// A request the loop handed to the connection.
struct Outgoing {
  enum class Kind { Publish, Subscribe, Disconnect };
  Kind kind = Kind::Publish;
  int pkid = 0;
};
using Event = std::variant<Incoming, Outgoing>;

class ConnectionError {
 public:
  enum class Kind {
    Io,                 // the socket failed (connect refused, reset, ...)
    Resolve,            // the host name did not resolve
    Tls,                // the TLS handshake or a TLS record failed
    ConnectionRefused,  // CONNACK with a failure reason code
    Protocol,           // the broker broke the protocol
    ServerDisconnect,   // the broker sent DISCONNECT
    Keepalive,          // no answer within the keep-alive
    ConnectTimeout,     // no CONNACK within the connect time-out
    Closed,             // closed by our own DISCONNECT request
  };
  ConnectionError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  // Io("connect: Connection refused").
  std::string debug_string() const;

 private:
  Kind kind_;
  std::string message_;
};

namespace detail {
struct RequestQueue;
struct LoopState;
}  // namespace detail

class AsyncClient {
 public:
  // Waits while the request queue is full. Refused: a topic that is empty,
  // holds a wildcard or NUL, or is not UTF-8 (`InvalidTopic`); a payload
  // beyond 256 MiB (`PayloadTooLarge`); no event loop any more
  // (`QueueClosed`); the connection broke while waiting (`ConnectionLost`).
  boost::asio::awaitable<tl::expected<void, MqttError>> publish(std::string topic, QoS qos, bool retain,
                                                                std::string payload) const;
  // One filter at `qos`, with no-local and retain-as-published off and
  // retain handling 0; the same waiting and refusals (`InvalidFilter`).
  boost::asio::awaitable<tl::expected<void, MqttError>> subscribe(std::string filter, QoS qos) const;
  // Queues a DISCONNECT without waiting: fails when the queue is full or
  // closed.
  tl::expected<void, MqttError> try_disconnect() const;

  // Requests queued and not yet handed to the connection.
  std::size_t queued() const;

 private:
  friend std::pair<AsyncClient, class EventLoop> make_client(MqttOptions, boost::asio::any_io_executor);
  explicit AsyncClient(std::shared_ptr<detail::RequestQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::RequestQueue> queue_;
};

class EventLoop {
 public:
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();

  // The next event. Polls run one at a time and all on the same strand: the
  // loop binds its I/O to the executor of the first poll. A poll cancelled
  // through its cancellation slot ends at once and loses nothing.
  boost::asio::awaitable<tl::expected<Event, ConnectionError>> poll();

  const MqttOptions& options() const;

 private:
  friend std::pair<AsyncClient, EventLoop> make_client(MqttOptions, boost::asio::any_io_executor);
  explicit EventLoop(std::shared_ptr<detail::LoopState> state);
  std::shared_ptr<detail::LoopState> state_;
};

// A client handle and its event loop over one request queue of
// `options.request_capacity` requests. No input or output happens here.
std::pair<AsyncClient, EventLoop> make_client(MqttOptions options, boost::asio::any_io_executor executor);

}  // namespace qarno::mijia::client::mqtt::mqtt_client
