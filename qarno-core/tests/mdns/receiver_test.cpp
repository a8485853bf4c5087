/*
 * Tests a bounded event channel made by make_event_channel, which returns a linked sender and
 * receiver. Events come out of the receiver in the order they were sent. try_recv answers at once:
 * Timeout when the queue is empty, and Closed only after close and after every queued event has
 * been taken. A full queue refuses the newest event and counts it in dropped(). Once the receiver
 * is gone, the sender stops accepting events. The awaited recv and recv_for run as coroutines on
 * an io_context and are woken by sends from a separate thread.
 */
#include "qarno-core/src/mdns/events.hpp"
#include "qarno-core/src/mdns/receiver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace qarno::core::mdns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Builds the found alternative with an empty address list, so an expected event compares equal by
// value to the one received.
HostnameResolutionEvent found(std::string host) { return HostnameAddressesFound{std::move(host), {}}; }

TEST(EventChannel, DeliversInOrderThenReportsClosed) {
  auto [sender, receiver] = make_event_channel<HostnameResolutionEvent>(8);
  // An empty channel that is still open reports Timeout, not Closed.
  EXPECT_EQ(receiver.try_recv().error(), RecvError::Timeout);
  ASSERT_TRUE(sender.send(found("a")));
  ASSERT_TRUE(sender.send(HostnameSearchTimeout{"a"}));
  sender.close();
  // After close, send returns false and the event is not queued: the receives below get only the
  // two earlier events and then Closed.
  EXPECT_FALSE(sender.send(found("late")));
  EXPECT_EQ(receiver.try_recv(), found("a"));
  EXPECT_EQ(receiver.try_recv(), HostnameResolutionEvent(HostnameSearchTimeout{"a"}));
  // Closed appears only after the two events queued before close have both been drained.
  EXPECT_EQ(receiver.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(to_string(RecvError::Closed), "receiving on a closed channel");
}

TEST(EventChannel, FullQueueDropsNewestAndCounts) {
  auto [sender, receiver] = make_event_channel<HostnameResolutionEvent>(2);
  EXPECT_TRUE(sender.send(found("1")));
  EXPECT_TRUE(sender.send(found("2")));
  // With capacity 2 the third send is refused, and the queued "1" and "2" are kept.
  EXPECT_FALSE(sender.send(found("3")));
  EXPECT_EQ(receiver.dropped(), 1u);
  EXPECT_EQ(receiver.try_recv(), found("1"));
  // Taking "1" frees a slot, so sending is accepted again; the order "2" then "4" shows that "3"
  // never entered the queue.
  EXPECT_TRUE(sender.send(found("4")));
  EXPECT_EQ(receiver.try_recv(), found("2"));
  EXPECT_EQ(receiver.try_recv(), found("4"));
}

TEST(EventChannel, DroppedReceiverStopsTheSender) {
  auto channel = make_event_channel<HostnameResolutionEvent>(8);
  auto sender = channel.sender;
  EXPECT_TRUE(sender.receiver_alive());
  { auto gone = std::move(channel.receiver); }
  // The receiver was moved into a block that has ended, so receiver_alive now reports false.
  EXPECT_FALSE(sender.receiver_alive());
  EXPECT_FALSE(sender.send(found("x")));
}

// A receive waiting on one thread is woken by a send from another, and a
// receive with nothing to get ends with Timeout, not earlier.
TEST(EventChannel, AwaitedReceiveWakesOnSendAndTimesOut) {
  auto [sender, receiver] = make_event_channel<HostnameResolutionEvent>(8);
  asio::io_context io;
  std::optional<tl::expected<HostnameResolutionEvent, RecvError>> first, second;
  std::chrono::steady_clock::duration waited{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The 20 s limit is far longer than the producer's 50 ms pause, so this receive ends by
        // getting the sent event.
        first = co_await receiver.recv_for(20s);
        const auto start = std::chrono::steady_clock::now();
        // Nothing more is sent, so this receive can only end by timing out after the full 150 ms.
        second = co_await receiver.recv_for(150ms);
        waited = std::chrono::steady_clock::now() - start;
      },
      asio::detached);
  std::jthread producer([sender = sender] {
    // Pacing only: the receive should be waiting when the send comes. Should
    // the send come first, the receive takes it at once and the case holds.
    std::this_thread::sleep_for(50ms);
    sender.send(HostnameAddressesFound{"gw.local.", {boost::asio::ip::make_address("10.0.0.7")}});
  });
  // Returns once the coroutine has finished both receives, because it is the only work on the
  // context.
  io.run();
  producer.join();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first,
            HostnameResolutionEvent(HostnameAddressesFound{"gw.local.", {boost::asio::ip::make_address("10.0.0.7")}}));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error(), RecvError::Timeout);
  EXPECT_GE(waited, 150ms);
}

TEST(EventChannel, AwaitedReceiveSeesCloseAfterDraining) {
  auto [sender, receiver] = make_event_channel<ServiceEvent>(8);
  asio::io_context io;
  std::vector<tl::expected<ServiceEvent, RecvError>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Three receives against one send: the event comes first, then Closed for every later
        // receive, not just the first one.
        for (int i = 0; i < 3; ++i) got.push_back(co_await receiver.recv());
      },
      asio::detached);
  std::jthread producer([sender = sender] {
    // Pacing only, as above: the receives should be waiting by then.
    std::this_thread::sleep_for(20ms);
    sender.send(ServiceFound{"_x._tcp.local.", "a._x._tcp.local."});
    // Closing right after the send still lets the receiver get the event before it sees Closed.
    sender.close();
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ServiceEvent(ServiceFound{"_x._tcp.local.", "a._x._tcp.local."}));
  EXPECT_EQ(got[1].error(), RecvError::Closed);
  EXPECT_EQ(got[2].error(), RecvError::Closed);
}

}  // namespace
}  // namespace qarno::core::mdns
