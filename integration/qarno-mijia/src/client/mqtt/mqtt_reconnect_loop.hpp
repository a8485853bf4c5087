#pragma once
// The one task of an MQTT connection: it alone polls the connection's event
// loop and runs the client's handler for each received publish (one at a
// time, in order), reports the loss and the return of the connection as
// MIoT events, rebuilds the connection with a doubling back-off (1, 2, 4,
// ... 60 seconds), and ends when the client's cancellation token is
// cancelled. The back-off starts again at 1 second only once the broker
// accepts a connection (a CONNACK with reason 0): a CONNACK that refuses
// the login is a failed attempt like a refused TCP connect, so a login the
// broker keeps refusing is retried ever more rarely, not once a second.
//
// Every path ends in a working connection or in a logged retry:
// - a connection error empties the client slot, sends the disconnected
//   event and, after the back-off, runs the rebuild; a successful rebuild
//   fills the slot and sends the reconnected event;
// - a failed rebuild (logged by the rebuild itself) leaves the slot empty
//   and goes on polling the old event loop, which tries its old options
//   again; when that old connection is accepted, its handle goes back into
//   the slot and the reconnected event is sent, exactly as for a rebuild;
// - the task never waits for room in the MIoT event queue: events go
//   through the connection's EventForwarder, in order;
// - once the token is cancelled nothing more is reported: a connection
//   error seen after the cancellation is part of the stop, not a loss.
//
// Its end is marked on the connection's `TaskEnd` after the connection is
// closed, so that whoever stops a client can wait until its broker session
// is over before a successor connects with the same client id.

#include "integration/qarno-mijia/src/client/mqtt/client_slot.hpp"
#include "integration/qarno-mijia/src/client/mqtt/event_forwarder.hpp"
#include "integration/qarno-mijia/src/client/mqtt/mqtt_client.hpp"
#include "integration/qarno-mijia/src/types/error.hpp"
#include "qarno-common/src/cancellation.hpp"

#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qarno::mijia::client::mqtt::mqtt_reconnect_loop {

using client_slot::ClientSlot;
using event::MiotEvent;
using event_forwarder::EventForwarder;
using mqtt_client::AsyncClient;
using mqtt_client::EventLoop;

// A new client handle and event loop, or the reason there is none. The
// rebuild logs its own failure line under its client's target.
using Rebuild = std::function<boost::asio::awaitable<tl::expected<std::pair<AsyncClient, EventLoop>, MIoTError>>()>;
// Runs for every received publish; the loop waits for it.
using PublishHandler = std::function<boost::asio::awaitable<void>(mqtt_client::Publish)>;

// The end of one connection's reconnect task, shared by the client that
// owns the connection and the task. A client whose task was never spawned
// has nothing to wait for.
class TaskEnd {
 public:
  TaskEnd() = default;
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;

  // The task is spawned (before it runs).
  void begin() { begun_.store(true, std::memory_order_release); }
  // The task has ended and closed its connection; wakes every waiter.
  void finish() { finished_.cancel(); }
  // Completes once a begun task has finished, at once when none began.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> begun_{false};
  // Cancelled once the task has finished: the token's wait serves as the
  // one-shot signal, from any thread to waiters on any executor.
  qarno::common::CancellationToken finished_;
};

struct LogTexts {
  std::string stop_text;         // info, when the token is cancelled
  std::string error_prefix;      // warn, on a connection error
  std::string received_prefix;   // info, before a received packet's debug form
  std::string reconnected_text;  // info, after a successful rebuild
};

struct ReconnectLoop {
  EventLoop event_loop;
  // The handle of `event_loop`, already in the slot.
  std::shared_ptr<ClientSlot> slot;
  qarno::common::CancellationToken cancel;
  std::string gateway_key;
  std::shared_ptr<EventForwarder> events;
  Rebuild rebuild;
  MiotEvent disconnected_event;
  MiotEvent reconnected_event;
  PublishHandler on_publish;
  LogTexts texts;
  // What one second of back-off lasts; tests shorten it. The logged delays
  // are counted in these units.
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // The executor runs one handler at a time (a single-threaded io_context,
  // such as the Mi Home loop): the task needs no strand of its own.
  bool serial_executor = false;
  // Runs on the loop's executor as each back-off begins, after the loop has
  // last looked at the token; tests stop the loop there.
  std::function<void()> backoff_begins{};
  // Marked when the task has ended; may be null.
  std::shared_ptr<TaskEnd> ended{};
};

inline constexpr int kMaxBackoff = 60;

// Starts the loop as a detached task on a strand of `executor` (on
// `executor` itself when `loop.serial_executor`) and returns at once. When
// it ends it closes `events` (what waits there is still delivered).
void spawn_mqtt_reconnect_loop(boost::asio::any_io_executor executor, ReconnectLoop loop);

// What both MIPS clients let their callers tune about a connection's tasks
// (their settings carry it; production uses the defaults).
struct ConnectionTuning {
  // What one second of reconnect back-off lasts; tests shorten it.
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // Where the connection runs (its event loop, reconnect task and event
  // forwarder): the Mi Home loop, a single-threaded io_context (the tasks
  // then need no strand). None: a strand of the executor `start` is called
  // on.
  std::optional<boost::asio::any_io_executor> executor{};
};

// Where a connection tuned by `tuning` runs when it is started on `caller`.
boost::asio::any_io_executor connection_executor(const ConnectionTuning& tuning,
                                                 boost::asio::any_io_executor caller);

// A new client handle and event loop to run on the given executor, or the
// reason there is none; logs nothing.
using Build = std::function<boost::asio::awaitable<tl::expected<std::pair<AsyncClient, EventLoop>, MIoTError>>(
    boost::asio::any_io_executor)>;

// One MIPS client's connection as `start_mips_connection` starts it: how it
// is built and tuned, where its handle goes, and what tells it from the
// other client's (log target and texts, the events that report it, the
// handler of its publishes).
struct MipsConnection {
  Build build;
  ConnectionTuning tuning;
  std::shared_ptr<ClientSlot> slot;
  qarno::common::CancellationToken cancel;
  std::shared_ptr<TaskEnd> ended;
  std::string gateway_key;
  std::string_view log_target;  // the forwarder's and the failed rebuild's lines
  LogTexts texts;
  std::string_view rebuild_failed;  // error line of a failed rebuild, before its error
  EventForwarder::FailureLog connected_failure;
  MiotEvent connected;
  MiotEvent disconnected;
  MiotEvent reconnected;
  // The publish handler for the connection's forwarder.
  std::function<PublishHandler(std::shared_ptr<EventForwarder>)> make_handler;
  EventForwarder::Counter dropped;  // counts the reports the forwarder drops
};

// The start both MIPS clients share: builds the connection where its tuning
// says (a failed build is the result and starts nothing) and puts its
// handle in the slot; then a forwarder for the connection's events on
// `sender`, the connected event queued first, the reconnect loop spawned
// there (rebuilding with the same `build`) with the publish handler made
// for that forwarder, and a wait until the connected event is in the MIoT
// queue (a refusal is logged as `connected_failure` says). A connection
// whose token is already cancelled (its client stopped) is not built:
// `MqttNotConnected`.
boost::asio::awaitable<tl::expected<void, MIoTError>> start_mips_connection(MipsConnection connection,
                                                                            event::MiotEventSender sender);

// The time a received report is stamped with: whole seconds since the Unix
// epoch.
std::uint64_t report_time_now();

}  // namespace qarno::mijia::client::mqtt::mqtt_reconnect_loop
