/*
 * Tests for Mijia event parsing, event debug forms and the bounded event queue.
 * PropertyReportEvent::from_json_text is run against a table of accepted and refused texts, then
 * its fields and debug form are checked. MiotEvent constructors are checked through debug_string,
 * kind and virtual_did. Each queue test is a coroutine that run() drives on a fresh io_context
 * with two threads. Together they check that a full queue makes the sender wait without losing
 * events, that the receiver drains and then sees the end once every sender is gone, and that sends
 * fail with the event handed back once the receiver is gone.
 */
#include "integration/qarno-mijia/src/event/miot_event.hpp"
#include "tests/support/waiting.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace qarno::mijia::event {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// A JSON text and whether from_json_text must accept it.
struct ReportCase {
  const char* json;
  bool ok;
};

TEST(PropertyReportEvent, ReadsAndRefusesItsJsonForm) {
  // The table shows the rules. did, type and value are required, and value may be null; siid, piid
  // and timestamp are optional. Extra keys are ignored. A duplicate key, a numeric did, siid 2.0,
  // timestamp -1, a non-object or truncated text are each refused.
  const ReportCase cases[] = {
      {R"({"did":"123","siid":2,"piid":1,"type":"bool","value":true})", true},
      {R"({"did":"123","siid":2,"piid":1,"value":true})", false},
      {R"({"siid":2,"piid":1,"type":"bool","value":true})", false},
      {R"({"did":"123","siid":2,"piid":1,"type":"bool"})", false},
      {R"({"did":"123","type":"bool","value":null})", true},
      {R"({"did":"123","type":"","value":1})", true},
      {R"({"did":"123","type":"","value":1,"extra":5})", true},
      {R"({"did":"123","did":"124","type":"","value":1})", false},
      {R"({"did":123,"type":"","value":1})", false},
      {R"({"did":"1","type":"","value":1,"siid":2.0})", false},
      {R"({"did":"1","type":"","value":1,"timestamp":-1})", false},
      {R"({"did":"1","type":"","value":1,"timestamp":null})", true},
      {R"(["did"])", false},
      {R"({"did":"1")", false},
  };
  // The JSON text is streamed so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(PropertyReportEvent::from_json_text(c.json).has_value(), c.ok) << c.json;

  auto r = PropertyReportEvent::from_json_text(R"({"did":"123","siid":2,"piid":1,"type":"bool","value":true})").value();
  EXPECT_EQ(r.did, "123");
  EXPECT_EQ(r.siid, 2);
  EXPECT_EQ(r.piid, 1);
  EXPECT_FALSE(r.name.has_value());
  // No timestamp in the text gives 0.
  EXPECT_EQ(r.timestamp, 0u);
  EXPECT_TRUE(r.value.is_boolean());
  // The debug form wraps present siid and piid in Some(...) and shows the absent name as None.
  EXPECT_EQ(r.debug_string(),
            R"(PropertyReportEvent { did: "123", siid: Some(2), piid: Some(1), name: None, type: "bool", value: true, timestamp: 0 })");

  auto bare = PropertyReportEvent::from_json_text(R"({"did":"123","type":"","value":1,"timestamp":1700000000})").value();
  EXPECT_FALSE(bare.siid.has_value());
  EXPECT_FALSE(bare.piid.has_value());
  EXPECT_EQ(bare.timestamp, 1700000000u);
  EXPECT_TRUE(PropertyReportEvent::from_json_text(R"({"did":"1","type":"","value":null})").value().value.is_null());
}

TEST(MiotEvent, DebugFormsNameTheAlternative) {
  EXPECT_EQ(MiotEvent::mips_local_connected({.did = "g1"}).debug_string(),
            R"(MipsLocalConnected(MipsLocalConnectedEvent { did: "g1" }))");
  EXPECT_EQ(MiotEvent::lan_device_status({.m_did = 7, .online = true, .subscribed = false}).debug_string(),
            "LanDeviceStatus(LanDeviceStatusEvent { m_did: 7, online: true, subscribed: false })");
  // Unlike the connected event, the cloud-disconnected alternative carries the did string
  // directly.
  EXPECT_EQ(MiotEvent::mips_cloud_disconnected("g2").debug_string(), R"(MipsCloudDisConnected("g2"))");
  // virtual_did() gives a dereferenceable handle to the did the event was built with, here "g3".
  EXPECT_EQ(*MiotEvent::mips_reconnected("g3").virtual_did(), "g3");
  EXPECT_EQ(MiotEvent::mips_reconnected("g3").kind(), MiotEvent::Kind::MipsReconnected);
}

// Each event's virtual did is the decimal text of i, so receive order can be checked against send
// order.
MiotEvent numbered(int i) { return MiotEvent::mips_cloud_connected(std::to_string(i)); }

// Sends the 33rd event (numbered 32) and raises the flag only after the send completes.
asio::awaitable<void> send_then_flag(MiotEventSender tx, std::shared_ptr<std::atomic<bool>> sent) {
  EXPECT_TRUE((co_await tx.send(numbered(32))).has_value());
  sent->store(true);
}

// The outcome of a send, written by the sending task.
struct SendOutcome {
  std::optional<tl::expected<void, SendError>> result;  // set before `done`
  std::atomic<bool> done{false};
};

// Stores the send result and only then sets done, so a reader that sees done also sees the result.
asio::awaitable<void> send_into(MiotEventSender tx, std::shared_ptr<SendOutcome> outcome) {
  outcome->result = co_await tx.send(numbered(2));
  outcome->done.store(true);
}

asio::awaitable<void> sleep_for(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer timer(ex, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Starts the coroutine that `make` returns as a task of its own.
void spawn_detached(asio::any_io_executor ex, std::function<asio::awaitable<void>()> make) {
  // The coroutine is created and started only when the posted handler runs, not inside the
  // caller's own frame.
  asio::post(ex, [ex, make = std::move(make)] { asio::co_spawn(ex, make(), asio::detached); });
}

// Runs `body` on a fresh context with two threads until it finishes.
void run(asio::awaitable<void> (*body)(asio::any_io_executor)) {
  asio::io_context io;
  // use_future lets the test thread learn when body ends and rethrows any exception body threw.
  auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  // Two threads run the context, so handlers may run concurrently, which is why the shared flags
  // are atomics.
  std::jthread t([&] { io.run(); });
  io.run();
  t.join();
  // Rethrows a failure from body after both threads have stopped.
  done.get();
}

asio::awaitable<void> AFullQueueMakesTheSenderWaitAndLosesNothing(asio::any_io_executor ex) {
  // The default queue takes 32 events without waiting, and the 33rd must block, so its capacity is
  // 32.
  auto [tx, rx] = miot_event_queue(ex);
  // Events 0 through 31 fill the queue completely.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE((co_await tx.send(numbered(i))).has_value());
  // The 33rd send must wait for room.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  spawn_detached(ex, [tx, sent] { return send_then_flag(tx, sent); });
  // Time is the point: the send stays waiting for a span.
  co_await sleep_for(ex, std::chrono::milliseconds(50));
  // After 50 ms the 33rd send must still be waiting for room.
  EXPECT_FALSE(sent->load());
  // Receives all 33 events, with i running 0 to 32, in FIFO order; the blocked event "32" arrives
  // last.
  for (int i = 0; i <= 32; ++i) {
    auto e = co_await rx.receive();
    EXPECT_TRUE(e.has_value());
    if (e) {
      EXPECT_EQ(*e->virtual_did(), std::to_string(i));
    }
  }
  // The sender goes on (on another thread) once its event is in: the 33rd
  // may be received before it has marked its send done.
  EXPECT_TRUE(co_await qarno::testing::co_eventually([&] { return sent->load(); }));
}

TEST(MiotEventQueue, AFullQueueMakesTheSenderWaitAndLosesNothing) { run(AFullQueueMakesTheSenderWaitAndLosesNothing); }

asio::awaitable<void> ReceiverDrainsThenSeesTheEndWhenSendersAreGone(asio::any_io_executor ex) {
  // miot_event_queue returns the sender and receiver as a pair.
  auto queue = miot_event_queue(ex);
  auto rx = std::move(queue.second);
  {
    // The sender and its copy die at the end of this block, leaving no senders at all.
    auto tx = std::move(queue.first);
    auto copy = tx;
    EXPECT_TRUE((co_await tx.send(numbered(1))).has_value());
    EXPECT_TRUE((co_await copy.send(numbered(2))).has_value());
  }
  auto a = co_await rx.receive();
  auto b = co_await rx.receive();
  // The end shows only after both buffered events have been delivered: the receiver gets an empty
  // result once nothing is left.
  auto end = co_await rx.receive();
  EXPECT_EQ(*a->virtual_did(), "1");
  EXPECT_EQ(*b->virtual_did(), "2");
  EXPECT_FALSE(end.has_value());
}

TEST(MiotEventQueue, ReceiverDrainsThenSeesTheEndWhenSendersAreGone) { run(ReceiverDrainsThenSeesTheEndWhenSendersAreGone); }

asio::awaitable<void> AWaitingReceiverWakesWhenTheLastSenderGoes(asio::any_io_executor ex) {
  auto queue = miot_event_queue(ex);
  auto rx = std::move(queue.second);
  // A shared_ptr lets the timer handler hold a second reference. The local reset drops one, and
  // the handler drops the last one after 20 ms, while the receiver is already waiting.
  auto tx = std::make_shared<MiotEventSender>(std::move(queue.first));
  asio::steady_timer later(ex, std::chrono::milliseconds(20));
  // The handler runs whether the timer fires or is cancelled, and resetting its copy removes the
  // last sender.
  later.async_wait([tx](boost::system::error_code) mutable { tx.reset(); });
  tx.reset();
  EXPECT_FALSE((co_await rx.receive()).has_value());
}

TEST(MiotEventQueue, AWaitingReceiverWakesWhenTheLastSenderGoes) { run(AWaitingReceiverWakesWhenTheLastSenderGoes); }

asio::awaitable<void> SendsFailOnceTheReceiverIsGone(asio::any_io_executor ex) {
  // Capacity 1, so a single send fills the queue.
  auto queue = miot_event_queue(ex, 1);
  auto tx = std::move(queue.first);
  auto rx = std::make_unique<MiotEventReceiver>(std::move(queue.second));
  EXPECT_TRUE((co_await tx.send(numbered(1))).has_value());
  // The queue is full: this send waits, then fails when the receiver goes.
  auto waiting = std::make_shared<SendOutcome>();
  spawn_detached(ex, [tx, waiting] { return send_into(tx, waiting); });
  // Pacing only: the send should be waiting when the receiver goes; one
  // that comes later fails at once, as the case wants too.
  co_await sleep_for(ex, std::chrono::milliseconds(20));
  // Dropping the receiver must wake the blocked send with a failure.
  rx.reset();
  EXPECT_TRUE(co_await qarno::testing::co_eventually([&] { return waiting->done.load(); }));
  // The waiting send finished and reported an error instead of success.
  EXPECT_TRUE(waiting->done.load() && waiting->result && !waiting->result->has_value());
  // With no receiver left, a new send fails without waiting.
  auto refused = co_await tx.send(numbered(3));
  EXPECT_FALSE(refused.has_value());
  if (!refused.has_value()) {
    // The error hands back the refused event, here the one numbered 3, so the caller does not lose
    // it.
    EXPECT_TRUE(refused.error().event.has_value() && *refused.error().event->virtual_did() == "3");
  }
}

TEST(MiotEventQueue, SendsFailOnceTheReceiverIsGone) { run(SendsFailOnceTheReceiverIsGone); }

}  // namespace
}  // namespace qarno::mijia::event
