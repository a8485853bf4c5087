#include "qarno-core/src/eventbus.hpp"

#include "qarno-common/src/cancellation.hpp"
#include "qarno-core/tests/support/async.hpp"
#include "tests/support/log_capture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace qarno::core::eventbus {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qarno::testing::LogCapture;
using testing::AsyncRunner;

AttrReportEvent report(std::uint64_t seq) { return {"dev.attr.2.1", nlohmann::json(seq), seq}; }

std::uint64_t seq_of(const CoreEvent& e) { return std::get<AttrReportEvent>(e).timestamp; }

TEST(EventbusIds, SequenceStartsAtZeroAndStaysUniqueAcrossThreads) {
  auto bus = Eventbus::create();
  EXPECT_EQ(bus.next_cmd_id(), 0u);
  EXPECT_EQ(bus.next_cmd_id(), 1u);

  constexpr int kThreads = 8, kPer = 20000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) got[t].push_back(bus.next_cmd_id());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kPer});
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kPer + 1});
}

TEST(EventbusBroadcast, LateSubscriberMissesEarlierEvents) {
  auto bus = Eventbus::create();
  bus.publish(report(1));  // no subscriber yet: silently accepted
  auto sub = bus.subscribe();
  EXPECT_EQ(sub.try_recv().error(), RecvError{RecvError::Kind::Empty});
  bus.publish(report(2));
  auto e = sub.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(seq_of(*e), 2u);
}

// Several subscribers parked on different worker threads each see every
// event of several publishers, and each publisher's events in its order.
TEST(EventbusBroadcast, FanOutAcrossThreadsKeepsPublishingOrder) {
  AsyncRunner rt(4);
  auto bus = Eventbus::create();
  constexpr int kSubs = 5, kPublishers = 3, kPer = 3000;

  std::vector<Subscriber> subs;
  for (int i = 0; i < kSubs; ++i) subs.push_back(bus.subscribe());

  std::vector<std::future<std::vector<std::uint64_t>>> results;
  for (auto& s : subs)
    results.push_back(asio::co_spawn(
        rt.context(),
        [](Subscriber& sub) -> asio::awaitable<std::vector<std::uint64_t>> {
          std::vector<std::uint64_t> seen;
          while (seen.size() < std::size_t{kPublishers * kPer}) {
            auto e = co_await sub.recv();
            if (!e) throw std::runtime_error("receive failed");
            seen.push_back(seq_of(*e));
          }
          co_return seen;
        }(s),
        asio::use_future));

  std::vector<std::jthread> publishers;
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) bus.publish(report(std::uint64_t(p) * 1'000'000 + i));
    });
  for (auto& t : publishers) t.join();

  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto seen = f.get();
    ASSERT_EQ(seen.size(), std::size_t{kPublishers * kPer});
    std::vector<std::int64_t> last(kPublishers, -1);
    for (auto s : seen) {
      auto p = s / 1'000'000;
      auto i = std::int64_t(s % 1'000'000);
      ASSERT_EQ(i, last[p] + 1) << "publisher " << p;
      last[p] = i;
    }
  }
}

TEST(EventbusBroadcast, LaggingSubscriberLearnsHowManyItLostAndResumesAtOldestKept) {
  AsyncRunner rt(2);
  auto bus = Eventbus::create();
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  constexpr std::uint64_t kExtra = 7;
  for (std::uint64_t i = 0; i < kChannelCapacity; ++i) {
    bus.publish(report(i));
    ASSERT_EQ(seq_of(*fast.try_recv()), i);
  }
  // Exactly at capacity nothing is lost yet.
  auto probe = bus.subscribe();
  (void)probe;
  for (std::uint64_t i = kChannelCapacity; i < kChannelCapacity + kExtra; ++i) bus.publish(report(i));

  auto results = rt.run([&]() -> asio::awaitable<std::vector<tl::expected<CoreEvent, RecvError>>> {
    std::vector<tl::expected<CoreEvent, RecvError>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await slow.recv());
    co_return out;
  }());
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error(), (RecvError{RecvError::Kind::Lagged, kExtra}));
  EXPECT_EQ(seq_of(*results[1]), kExtra);
  EXPECT_EQ(seq_of(*results[2]), kExtra + 1);

  // The subscriber that kept up loses nothing.
  for (std::uint64_t i = kChannelCapacity; i < kChannelCapacity + kExtra; ++i) EXPECT_EQ(seq_of(*fast.try_recv()), i);
  EXPECT_EQ(fast.try_recv().error().kind, RecvError::Kind::Empty);
}

TEST(EventbusBroadcast, SubscriberAtExactlyCapacityBehindHasNotLagged) {
  auto bus = Eventbus::create();
  auto sub = bus.subscribe();
  for (std::uint64_t i = 0; i < kChannelCapacity; ++i) bus.publish(report(i));
  EXPECT_EQ(seq_of(*sub.try_recv()), 0u);
}

TEST(EventbusBroadcast, ReceiveRacedWithCancellationEnds) {
  AsyncRunner rt(2);
  auto bus = Eventbus::create();
  auto sub = bus.subscribe();
  common::CancellationToken token;
  // Racing branches cancel each other: the race runs on a strand.
  auto fut = asio::co_spawn(
      asio::make_strand(rt.context()),
      [](Subscriber& sub, common::CancellationToken token) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto r = co_await (sub.recv() || token.cancelled());
        co_return r.index() == 1;
      }(sub, token),
      asio::use_future);
  // Pacing only: the race should be waiting when the cancel comes. A cancel
  // that comes first ends it the same way.
  std::this_thread::sleep_for(20ms);
  token.cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  // The subscriber is still usable after the cancelled wait.
  bus.publish(report(9));
  auto e = rt.run(sub.recv());
  ASSERT_TRUE(e);
  EXPECT_EQ(seq_of(*e), 9u);
}

TEST(EventbusBroadcast, DroppedBusClosesSubscribersAfterTheyDrain) {
  AsyncRunner rt(2);
  std::optional<Eventbus> bus = Eventbus::create();
  auto sub = bus->subscribe();
  auto waiter = asio::co_spawn(rt.context(), sub.recv(), asio::use_future);
  // Pacing only: the receive should be waiting when the event comes; one
  // published first is queued for it all the same.
  std::this_thread::sleep_for(10ms);
  bus->publish(report(1));
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seq_of(*waiter.get()), 1u);
  bus->publish(report(2));
  bus.reset();
  EXPECT_EQ(seq_of(*rt.run(sub.recv())), 2u);
  EXPECT_EQ(rt.run(sub.recv()).error().kind, RecvError::Kind::Closed);
}

AttrValueChangeCmdEvent change_cmd(std::uint64_t id) { return {id, "dev.attr.2.1", "hap", true, false}; }

TEST(EventbusRequest, UnansweredRequestTimesOutAndLeavesNothingPending) {
  LogCapture logs;
  AsyncRunner rt(2);
  auto bus = Eventbus::create();
  auto sub = bus.subscribe();
  auto r = rt.run(bus.request([](std::uint64_t id) -> CoreEvent { return change_cmd(id); }, 50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RequestError::Timeout);
  EXPECT_EQ(debug_string(r.error()), "Timeout");
  EXPECT_EQ(bus.pending_count(), 0u);
  EXPECT_EQ(logs.count("event cmd timeout :0"), 1u);
  // The command itself was published.
  auto cmd = sub.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(std::get<AttrValueChangeCmdEvent>(*cmd).cmd_id, 0u);

  // Answering after the requester gave up changes nothing.
  bus.complete_request(0, AttrValueChangeResp{true});
  EXPECT_EQ(logs.count("event oneshot channel closed"), 1u);
  EXPECT_EQ(bus.pending_count(), 0u);
}

TEST(EventbusRequest, UnknownOrRepeatedCompletionIsDroppedWithAWarning) {
  LogCapture logs;
  AsyncRunner rt(2);
  auto bus = Eventbus::create();
  auto sub = bus.subscribe();
  bus.complete_request(12345, AttrValueChangeResp{true});
  EXPECT_EQ(logs.count("event oneshot channel closed"), 1u);

  // The builder runs after the slot exists: an answer given before the
  // command is even published still reaches the requester.
  auto r = rt.run(bus.request(
      [&](std::uint64_t id) -> CoreEvent {
        bus.complete_request(id, AttrValueChangeResp{true});
        return change_cmd(id);
      },
      5s));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::get<AttrValueChangeResp>(*r).success);
  bus.complete_request(0, AttrValueChangeResp{false});
  EXPECT_EQ(logs.count("event oneshot channel closed"), 2u);
  EXPECT_EQ(bus.pending_count(), 0u);

  // Only the command went over the broadcast, never an answer.
  auto first = sub.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index(), 1u);
  EXPECT_EQ(sub.try_recv().error().kind, RecvError::Kind::Empty);
}

// Many requests in flight from several threads; the responder answers them
// in reverse order of arrival, each answer naming its command. Every
// requester must get its own answer.
TEST(EventbusRequest, AnswersReachTheirOwnRequesterOutOfOrder) {
  AsyncRunner rt(4);
  auto bus = Eventbus::create();
  auto responder_sub = bus.subscribe();
  constexpr int kRequests = 200;

  auto responder = asio::co_spawn(
      rt.context(),
      [](Eventbus bus, Subscriber& responder_sub) -> asio::awaitable<void> {
        std::vector<std::uint64_t> ids;
        while (ids.size() < kRequests) {
          auto e = co_await responder_sub.recv();
          if (!e) throw std::runtime_error("receive failed");
          ids.push_back(std::get<AttrValueReadCmdEvent>(*e).cmd_id);
        }
        std::reverse(ids.begin(), ids.end());
        for (auto id : ids) {
          bus.complete_request(id, AttrValueReadRespEvent::create(id, "", std::nullopt, true,
                                                                  AttrValueReadRespEvent::Values{{"x", id}}));
        }
      }(bus, responder_sub),
      asio::use_future);

  std::vector<std::future<bool>> requesters;
  for (int i = 0; i < kRequests; ++i)
    requesters.push_back(asio::co_spawn(
        rt.context(),
        [](Eventbus bus) -> asio::awaitable<bool> {
          std::uint64_t mine = ~0ull;
          auto r = co_await bus.request(
              [&](std::uint64_t id) -> CoreEvent {
                mine = id;
                return AttrValueReadCmdEvent{id, {"x"}};
              },
              20s);
          if (!r) co_return false;
          const auto& resp = std::get<AttrValueReadRespEvent>(*r);
          co_return resp.cmd_id == mine && (*resp.values)[0].second == nlohmann::json(mine);
        }(bus),
        asio::use_future));

  ASSERT_EQ(responder.wait_for(30s), std::future_status::ready);
  responder.get();
  for (auto& f : requesters) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(bus.pending_count(), 0u);
}

// Deadlines share one timer per io_context: a later request with a shorter
// time-out must still end on time while a longer one is waiting.
TEST(EventbusRequest, ShorterDeadlineAfterALongerOneStillExpiresOnTime) {
  AsyncRunner rt(2);
  auto bus = Eventbus::create();
  auto sub = bus.subscribe();
  auto slow = asio::co_spawn(rt.context(), bus.request([](std::uint64_t id) -> CoreEvent { return change_cmd(id); }, 30s),
                             asio::use_future);
  // The slow request's command is out (and its deadline armed) before the
  // fast one starts; its id is whichever the two threads gave it.
  auto slow_cmd = rt.run(sub.recv());
  ASSERT_TRUE(slow_cmd);
  const auto slow_id = std::get<AttrValueChangeCmdEvent>(*slow_cmd).cmd_id;
  auto start = std::chrono::steady_clock::now();
  auto fast = rt.run(bus.request([](std::uint64_t id) -> CoreEvent { return change_cmd(id); }, 30ms));
  EXPECT_EQ(fast.error(), RequestError::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(bus.pending_count(), 1u);
  bus.complete_request(slow_id, AttrValueChangeResp{true});
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(bus.pending_count(), 0u);
}

TEST(EventbusRequest, TimeoutBeyondTheClockMeansNoDeadline) {
  AsyncRunner rt(2);
  auto bus = Eventbus::create();
  auto sub = bus.subscribe();
  auto fut = asio::co_spawn(
      rt.context(), bus.request([](std::uint64_t id) -> CoreEvent { return change_cmd(id); }, std::chrono::nanoseconds::max()),
      asio::use_future);
  auto cmd = rt.run(sub.recv());
  ASSERT_TRUE(cmd);
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(bus.pending_count(), 1u);
  bus.complete_request(std::get<AttrValueChangeCmdEvent>(*cmd).cmd_id, AttrValueChangeResp{false});
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<AttrValueChangeResp>(*r).success);
}

// Answers racing the deadline: whichever wins, the requester gets exactly
// one outcome and nothing is left pending.
TEST(EventbusRequest, AnswersAtTheDeadlineLeaveNothingBehind) {
  AsyncRunner rt(4);
  auto bus = Eventbus::create();
  auto sub = bus.subscribe();
  constexpr int kRounds = 300;
  auto responder = asio::co_spawn(
      rt.context(),
      [](Eventbus bus, Subscriber& sub) -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto e = co_await sub.recv();
          auto id = std::get<AttrValueChangeCmdEvent>(*e).cmd_id;
          // Time is the point: answers land around the requester's 1 ms deadline.
          co_await testing::sleep_for(std::chrono::microseconds(900 + (i % 7) * 50));
          bus.complete_request(id, AttrValueChangeResp{true});
        }
      }(bus, sub),
      asio::use_future);
  int answered = 0, timed_out = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto r = rt.run(bus.request([](std::uint64_t id) -> CoreEvent { return change_cmd(id); }, 1ms));
    if (r) {
      ++answered;
    } else {
      ++timed_out;
      EXPECT_EQ(r.error(), RequestError::Timeout);
    }
  }
  ASSERT_EQ(responder.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answered + timed_out, kRounds);
  EXPECT_EQ(bus.pending_count(), 0u);
}

}  // namespace
}  // namespace qarno::core::eventbus
