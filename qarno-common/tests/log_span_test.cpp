#include "qarno-common/src/log_span.hpp"

#include "tests/support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarno::log {
namespace {

namespace asio = boost::asio;
using qarno::testing::LogCapture;
using qarno::testing::LogRecord;

constexpr std::string_view kTarget = "qarno_common::log_span_test";

// What the test reads off a line: "<text> @ <span>".
std::vector<std::string> seen(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records_of(kTarget)) out.push_back(r.text + " @ " + r.span);
  return out;
}

// A gate a coroutine waits at until the test opens it (a timer that never
// expires on its own; cancelling it wakes the waiter).
struct Gate {
  explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(waiting);
  }
  void open() { timer.cancel(); }
  asio::steady_timer timer;
};

asio::awaitable<void> request(std::string name, Gate& gate) {
  QLOG_INFO(kTarget, "{} begins", name);
  auto waiting = gate.wait();
  co_await std::move(waiting);
  QLOG_INFO(kTarget, "{} ends", name);
}

asio::awaitable<void> spanned_request(std::string name, Gate& gate) {
  auto op = request(name, gate);
  auto scoped = in_span("req", {{"name", name}}, std::move(op));
  co_await std::move(scoped);
  QLOG_INFO(kTarget, "after {}", name);
}

// Two spans suspended at once on one thread, resumed in the other order,
// with plain code logging between them: every line carries the span it was
// logged in, or none.
TEST(LogSpan, InterleavedCoroutinesOnOneThreadKeepTheirOwnFields) {
  LogCapture logs;
  asio::io_context io;
  Gate gate_a(io), gate_b(io);
  asio::co_spawn(io, spanned_request("a", gate_a), asio::detached);
  asio::co_spawn(io, spanned_request("b", gate_b), asio::detached);
  io.poll();
  QLOG_INFO(kTarget, "between");
  gate_b.open();
  io.poll();
  QLOG_INFO(kTarget, "between again");
  gate_a.open();
  io.poll();
  QLOG_INFO(kTarget, "done");
  EXPECT_EQ(seen(logs), (std::vector<std::string>{"a begins @ req{name=a}", "b begins @ req{name=b}",
                                                  "between @ ", "b ends @ req{name=b}", "after b @ ",
                                                  "between again @ ", "a ends @ req{name=a}", "after a @ ",
                                                  "done @ "}));
  for (const auto& r : logs.records_of(kTarget)) {
    if (r.span.empty()) {
      EXPECT_TRUE(r.fields.empty()) << r.text;
    } else {
      EXPECT_EQ(r.fields, (std::vector<SpanField>{{"name", r.text.substr(0, 1)}})) << r.text;
    }
  }
}

// The awaiting coroutine is resumed from inside the finished span's last
// piece of work; its next line must not carry that span. Nested spans show
// their chain, and an exception leaves the span like a result does.
TEST(LogSpan, NestedSpansAndTheWayOut) {
  LogCapture logs;
  asio::io_context io;
  auto inner = []() -> asio::awaitable<int> {
    QLOG_INFO(kTarget, "inner");
    co_return 7;
  };
  auto failing = []() -> asio::awaitable<void> {
    QLOG_INFO(kTarget, "failing");
    throw std::runtime_error("no");
    co_return;
  };
  auto outer = [&]() -> asio::awaitable<void> {
    QLOG_INFO(kTarget, "outer");
    auto op = inner();
    auto scoped = in_span("in", {{"k", "v"}, {"id", "2"}}, std::move(op));
    int got = co_await std::move(scoped);
    QLOG_INFO(kTarget, "outer again {}", got);
  };
  auto top = [&]() -> asio::awaitable<void> {
    auto op = outer();
    auto scoped = in_span("out", {{"id", "1"}}, std::move(op));
    co_await std::move(scoped);
    QLOG_INFO(kTarget, "top");
    auto bad = failing();
    auto scoped_bad = in_span("bad", {}, std::move(bad));
    try {
      co_await std::move(scoped_bad);
    } catch (const std::runtime_error&) {
      QLOG_INFO(kTarget, "caught");
    }
  };
  asio::co_spawn(io, top(), asio::detached);
  io.run();
  EXPECT_EQ(seen(logs), (std::vector<std::string>{"outer @ out{id=1}", "inner @ out{id=1}:in{k=v id=2}",
                                                  "outer again 7 @ out{id=1}", "top @ ", "failing @ bad",
                                                  "caught @ "}));
  auto records = logs.records_of(kTarget);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[1].fields, (std::vector<SpanField>{{"id", "1"}, {"k", "v"}, {"id", "2"}}));
  EXPECT_EQ(records[1].field("id"), "2") << "the innermost span wins";
  EXPECT_EQ(records[3].field("id"), std::nullopt);
}

// Many spans on a pool of threads, each suspending repeatedly on timers of
// its own strand, with plain work between them: a line never carries another coroutine's fields.
TEST(LogSpan, ManyCoroutinesOnManyThreadsNeverMixTheirFields) {
  LogCapture logs;
  asio::thread_pool pool(4);
  constexpr int kCoroutines = 64;
  constexpr int kRounds = 20;
  for (int i = 0; i < kCoroutines; ++i) {
    auto worker = [](int n) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int round = 0; round < kRounds; ++round) {
        QLOG_INFO(kTarget, "{}", n);
        asio::steady_timer t(ex, std::chrono::microseconds(50 * (n % 5)));
        auto waiting = t.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
      }
    };
    auto body = [worker](int n) -> asio::awaitable<void> {
      auto op = worker(n);
      auto scoped = in_span("w", {{"n", std::to_string(n)}}, std::move(op));
      co_await std::move(scoped);
      QLOG_INFO(kTarget, "out");
    };
    asio::co_spawn(asio::make_strand(pool), body(i), asio::detached);
    asio::post(pool, [] { QLOG_INFO(kTarget, "out"); });
  }
  pool.join();
  std::map<std::string, int> per_coroutine;
  int outside = 0;
  for (const auto& r : logs.records_of(kTarget)) {
    if (r.text == "out") {
      ++outside;
      EXPECT_TRUE(r.span.empty()) << r.span;
    } else {
      EXPECT_EQ(r.field("n"), r.text);
      ++per_coroutine[r.text];
    }
  }
  EXPECT_EQ(outside, 2 * kCoroutines);
  ASSERT_EQ(per_coroutine.size(), static_cast<std::size_t>(kCoroutines));
  for (const auto& [n, count] : per_coroutine) EXPECT_EQ(count, kRounds) << n;
}

}  // namespace
}  // namespace qarno::log
