#include "integration/qarno-mijia/src/client/mqtt/mqtt_reconnect_loop.hpp"

#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qarno::mijia::client::mqtt::mqtt_reconnect_loop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLogTarget = "qarno_mijia::client::mqtt::mqtt_reconnect_loop";
constexpr EventForwarder::FailureLog kDisconnectedFailure{kLogTarget, "MQTT 断开事件发送失败: "};
constexpr EventForwarder::FailureLog kReconnectedFailure{kLogTarget, "MQTT 重连事件发送失败: "};

// Closed when the token is cancelled. A closed channel ends the receive that
// waits and every later one at once, so a stop that comes while nobody waits
// (between two races) is still seen. A value sent into it would not do: once
// a race has cancelled the waiting receive, Asio's channel refuses a
// `try_send` until the next receive starts.
using StopSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> wait_stop(std::shared_ptr<StopSignal> stop) {
  co_await stop->async_receive(asio::as_tuple(asio::use_awaitable));
}

// Marks the task's end when the task's frame goes, whichever way it ends:
// declared before the event loop, so the connection is closed by then.
struct EndMark {
  std::shared_ptr<TaskEnd> ended;
  ~EndMark() {
    if (ended) ended->finish();
  }
};

// What the task keeps between connection attempts.
struct TaskState {
  // The handle of the event loop polled while the slot is empty after a
  // connection error; it goes back into the slot when that loop is
  // accepted again on its own.
  std::optional<AsyncClient> standby;
  bool rebuild_failed = false;
  // Back to 1 only when the broker accepts a connection: a broker that
  // refuses the login answers every attempt with a CONNACK, and resetting
  // on any packet would sign in again once a second for ever.
  int delay = 1;
};

// Polls `loop` and handles what it yields until it reports a connection
// error, which is the result. Run in one race with the stop signal per
// connection life, not one per event: a race costs two tasks.
asio::awaitable<mqtt_client::ConnectionError> session(ReconnectLoop& in, EventLoop& loop, TaskState& st) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto polled = co_await loop.poll();
    if (!polled) co_return std::move(polled.error());
    auto* incoming = std::get_if<mqtt_client::Incoming>(&*polled);
    if (!incoming) continue;  // a note of a sent request
    if (auto* publish = std::get_if<mqtt_client::Publish>(&incoming->packet)) {
      try {
        co_await in.on_publish(std::move(*publish));
      } catch (const std::exception& e) {
        QLOG_ERROR(kLogTarget, "publish handler failed: {}", e.what());
      }
      // A poll with packets at hand returns without suspending: without this
      // turn a busy connection would keep the loop to itself, and the event
      // forwarder and the MIoT event loop, which run on the same thread on
      // the Mi Home loop, would not take the reports it hands them.
      auto turn = asio::post(executor, asio::use_awaitable);
      co_await std::move(turn);
      continue;
    }
    if (std::holds_alternative<mqtt_client::SubAck>(incoming->packet)) continue;
    QLOG_INFO(kLogTarget, "{} {}", in.texts.received_prefix, mqtt_client::debug_string(incoming->packet));
    const auto* ack = std::get_if<mqtt_client::ConnAck>(&incoming->packet);
    // A refusing CONNACK is followed by the connection error that ends
    // this session; the attempt counts as failed like a refused TCP connect.
    if (!ack || ack->reason_code != 0) continue;
    st.delay = 1;
    if (st.rebuild_failed && st.standby) {
      // The old connection came back by itself after a failed rebuild: it
      // stands in for the rebuild.
      co_await in.slot->put(std::move(*st.standby));
      st.standby.reset();
      st.rebuild_failed = false;
      QLOG_INFO(kLogTarget, "{}", in.texts.reconnected_text);
      in.events->push(in.reconnected_event, kReconnectedFailure);
    }
  }
}

asio::awaitable<void> run(ReconnectLoop in) {
  const EndMark end_mark{in.ended};
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<StopSignal>(executor);
  const auto callback = in.cancel.on_cancel([stop] { stop->close(); });

  EventLoop loop = std::move(in.event_loop);
  TaskState st;
  asio::steady_timer backoff(executor);

  // Cancellation while polling: the stop text, the handle out of the slot
  // and a DISCONNECT handed to it; elsewhere the same without the text.
  bool log_stop = true;
  for (;;) {
    if (in.cancel.is_cancelled()) break;
    // See the g++ 12 rule in docs/architecture.md.
    auto race = session(in, loop, st) || wait_stop(stop);
    auto raced = co_await std::move(race);
    // An error that comes with or after the stop is the stop's own doing
    // (a successor taking over the client id, our own close): no loss.
    if (raced.index() == 1 || in.cancel.is_cancelled()) break;
    const auto& error = std::get<0>(raced);

    QLOG_WARN(kLogTarget, "{} error = {}，{} 秒后重连", in.texts.error_prefix, error.debug_string(), st.delay);
    in.events->push(in.disconnected_event, kDisconnectedFailure);
    if (auto taken = co_await in.slot->take()) st.standby = std::move(taken);

    if (in.cancel.is_cancelled()) {
      log_stop = false;
      break;
    }
    if (in.backoff_begins) in.backoff_begins();
    backoff.expires_after(in.backoff_unit * st.delay);
    auto waited = co_await (backoff.async_wait(asio::as_tuple(asio::use_awaitable)) || wait_stop(stop));
    if (waited.index() == 1 || in.cancel.is_cancelled()) {
      log_stop = false;
      break;
    }
    st.delay = std::min(st.delay * 2, kMaxBackoff);

    auto rebuilt = co_await in.rebuild();
    if (!rebuilt) {
      // Logged by the rebuild; the old loop tries its old options again.
      st.rebuild_failed = true;
      continue;
    }
    if (in.cancel.is_cancelled()) {
      (void)rebuilt->first.try_disconnect();
      in.events->close();
      in.cancel.remove_callback(callback);
      co_return;
    }
    co_await in.slot->put(rebuilt->first);
    loop = std::move(rebuilt->second);
    st.standby.reset();
    st.rebuild_failed = false;
    QLOG_INFO(kLogTarget, "{}", in.texts.reconnected_text);
    in.events->push(in.reconnected_event, kReconnectedFailure);
  }

  if (log_stop) QLOG_INFO(kLogTarget, "{}", in.texts.stop_text);
  if (auto taken = co_await in.slot->take()) (void)taken->try_disconnect();
  in.events->close();
  in.cancel.remove_callback(callback);
  // `loop` ends here, on this strand: a DISCONNECT when connected, then the
  // connection closes.
}

}  // namespace

asio::any_io_executor connection_executor(const ConnectionTuning& tuning, asio::any_io_executor caller) {
  return tuning.executor ? *tuning.executor : std::move(caller);
}

asio::awaitable<tl::expected<void, MIoTError>> start_mips_connection(MipsConnection connection,
                                                                     event::MiotEventSender sender) {
  auto executor = connection_executor(connection.tuning, co_await asio::this_coro::executor);
  if (connection.cancel.is_cancelled()) co_return tl::unexpected(MIoTError::mqtt_not_connected());
  auto built = co_await connection.build(executor);
  if (!built) co_return tl::unexpected(std::move(built.error()));
  co_await connection.slot->put(built->first);

  auto forwarder = EventForwarder::start(executor, std::move(sender), connection.log_target,
                                         event_forwarder::kReportCapacity, std::move(connection.dropped));
  // Queued before the task starts, so it precedes whatever the task reports.
  auto delivery = forwarder->push_tracked(std::move(connection.connected), connection.connected_failure);
  ReconnectLoop loop{
      .event_loop = std::move(built->second),
      .slot = std::move(connection.slot),
      .cancel = std::move(connection.cancel),
      .gateway_key = std::move(connection.gateway_key),
      .events = forwarder,
      .rebuild = [build = std::move(connection.build), executor, target = connection.log_target,
                  failed = connection.rebuild_failed]()
          -> asio::awaitable<tl::expected<std::pair<AsyncClient, EventLoop>, MIoTError>> {
        auto rebuilt = co_await build(executor);
        if (!rebuilt) QLOG_DYNAMIC(target, spdlog::level::err, "{}{}", failed, rebuilt.error().debug_string());
        co_return rebuilt;
      },
      .disconnected_event = std::move(connection.disconnected),
      .reconnected_event = std::move(connection.reconnected),
      .on_publish = connection.make_handler(forwarder),
      .texts = std::move(connection.texts),
      .backoff_unit = connection.tuning.backoff_unit,
      // The Mi Home loop is one thread: no strand needed there.
      .serial_executor = connection.tuning.executor.has_value(),
      .ended = std::move(connection.ended),
  };
  spawn_mqtt_reconnect_loop(executor, std::move(loop));
  co_await delivery.wait();
  co_return tl::expected<void, MIoTError>{};
}

std::uint64_t report_time_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

asio::awaitable<void> TaskEnd::wait() {
  if (!begun_.load(std::memory_order_acquire)) co_return;
  co_await finished_.cancelled();
}

void spawn_mqtt_reconnect_loop(asio::any_io_executor executor, ReconnectLoop loop) {
  // The race with the stop signal and the event loop's own waits must not
  // run on two threads at once: a strand, unless the executor runs one
  // handler at a time already.
  asio::any_io_executor serial = loop.serial_executor ? executor : asio::make_strand(executor);
  if (loop.ended) loop.ended->begin();
  asio::co_spawn(serial, run(std::move(loop)), [](std::exception_ptr e) {
    if (e) QLOG_ERROR(kLogTarget, "MQTT reconnect loop ended: {}", qarno::common::exception_text(e));
  });
}

}  // namespace qarno::mijia::client::mqtt::mqtt_reconnect_loop
