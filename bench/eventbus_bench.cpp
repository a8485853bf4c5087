// Event bus: publish-to-receive latency and throughput with 1, 4 and 16
// subscribers, and the command round trip request -> complete_request ->
// requester resumed.

#include "qarno-core/src/eventbus.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace qarno::core::eventbus;
using Clock = std::chrono::steady_clock;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Subscribers on an io_context served by `threads` threads; each counts what
// it receives and adds up the publish-to-receive latency of every event.
class Fixture {
 public:
  Fixture(int subscribers, int threads) : bus_(Bus()), guard_(ctx_.get_executor()) {
    for (int i = 0; i < subscribers; ++i)
      asio::co_spawn(ctx_, consume(bus_.subscribe(), &received_, &latency_ns_), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Fixture() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  const Eventbus& bus() const { return bus_; }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
  std::uint64_t latency_ns() const { return latency_ns_.load(std::memory_order_relaxed); }

 private:
  static Eventbus Bus() { return Eventbus::create(); }
  static asio::awaitable<void> consume(Subscriber sub, std::atomic<std::uint64_t>* received,
                                       std::atomic<std::uint64_t>* latency) {
    for (;;) {
      auto e = co_await sub.recv();
      if (!e) {
        if (e.error().kind == RecvError::Kind::Lagged) continue;
        co_return;
      }
      latency->fetch_add(now_ns() - std::get<AttrReportEvent>(*e).timestamp, std::memory_order_relaxed);
      received->fetch_add(1, std::memory_order_release);
    }
  }

  Eventbus bus_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> latency_ns_{0};
};

void wait_for(const Fixture& f, std::uint64_t target) {
  while (f.received() < target) std::this_thread::yield();
}

// Throughput: batches of events (well under the capacity, so nothing is
// lost) published back to back; an iteration ends when every subscriber has
// received the whole batch.
void BM_BusThroughput(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  constexpr int kBatch = 4096;
  Fixture f(subs, threads);
  std::uint64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) f.bus().publish(AttrReportEvent{"mijia.123456789.attr.2.1", i, now_ns()});
    target += std::uint64_t(kBatch) * subs;
    wait_for(f, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["deliveries/s"] =
      benchmark::Counter(double(state.iterations()) * kBatch * subs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BusThroughput)
    ->ArgNames({"subscribers", "threads"})
    ->Args({1, 1})
    ->Args({4, 4})
    ->Args({16, 4})
    ->UseRealTime();

// Latency: one event at a time into idle (parked) subscribers; an iteration
// ends when all of them have it. `latency` is the mean time from publish to
// the subscriber holding its copy.
void BM_BusLatency(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  Fixture f(subs, threads);
  std::uint64_t target = 0;
  for (auto _ : state) {
    f.bus().publish(AttrReportEvent{"mijia.123456789.attr.2.1", 1, now_ns()});
    target += subs;
    wait_for(f, target);
  }
  state.counters["latency_ns"] = double(f.latency_ns()) / double(std::max<std::uint64_t>(target, 1));
}
BENCHMARK(BM_BusLatency)
    ->ArgNames({"subscribers", "threads"})
    ->Args({1, 1})
    ->Args({4, 4})
    ->Args({16, 4})
    ->UseRealTime();

// Round trip on one core: the requester and the answering integration are
// coroutines on one io_context run by the benchmark's own thread.
void BM_CommandRoundTrip(benchmark::State& state) {
  constexpr int kPerRun = 1000;
  const auto timeout = state.range(0) ? std::chrono::nanoseconds(std::chrono::seconds(2)) : std::chrono::nanoseconds::max();
  auto bus = Eventbus::create();
  asio::io_context ctx(1);
  auto responder = [](Eventbus bus, Subscriber sub) -> asio::awaitable<void> {
    for (;;) {
      auto e = co_await sub.recv();
      if (!e) co_return;
      if (auto* cmd = std::get_if<AttrValueChangeCmdEvent>(&*e)) bus.complete_request(cmd->cmd_id, AttrValueChangeResp{true});
    }
  };
  asio::co_spawn(ctx, responder(bus, bus.subscribe()), asio::detached);
  std::uint64_t failures = 0;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        ctx,
        [](Eventbus bus, std::uint64_t* failures, bool* done, std::chrono::nanoseconds timeout) -> asio::awaitable<void> {
          for (int i = 0; i < kPerRun; ++i) {
            auto r = co_await bus.request(
                [](std::uint64_t id) -> CoreEvent { return AttrValueChangeCmdEvent{id, "mijia.1.attr.2.1", "hap", true, false}; },
                timeout);
            if (!r) ++*failures;
          }
          *done = true;
        }(bus, &failures, &done, timeout),
        asio::detached);
    while (!done) ctx.run_one();
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
  state.counters["round_trip"] = benchmark::Counter(double(state.iterations()) * kPerRun,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["failures"] = double(failures);
}
BENCHMARK(BM_CommandRoundTrip)->ArgName("deadline")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace
