/*
 * Tests setup_integrations and start_integrations with a fake integration that writes each call
 * into a shared journal. Each Fake can be set to fail setup, fail start, throw during start, delay
 * its start or offer one GET route named after itself. The first test checks that a failed setup
 * is logged and the next integration is still set up. The second checks which integrations survive
 * start, which route factories are kept, the order of journal events and the error lines logged.
 */
#include "qarno-server/src/integrations.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_sync.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace qarno::server {
namespace {

namespace asio = boost::asio;
using core::http::RouteFactory;
using core::http::Router;
using core::integration::Integration;
using core::integration::IntegrationError;
using core::integration::IntegrationResult;
using qarno::testing::run_sync;

// Ordered record of fake calls that both tests compare against; add takes the lock so entries from
// start tasks running at the same time are not lost.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

struct Fake final : Integration {
  Fake(std::string name, Journal& journal) : name(std::move(name)), journal(journal) {}
  std::string name;
  Journal& journal;
  bool fail_setup = false;
  bool fail_start = false;
  bool throw_in_start = false;
  int start_delay_ms = 0;
  bool routes = false;

  // Writes "setup <name>" before deciding whether to fail, so a failed setup still shows up in the
  // journal.
  asio::awaitable<IntegrationResult> setup() override {
    journal.add("setup " + name);
    if (fail_setup) co_return tl::unexpected(IntegrationError(name + " cannot set up"));
    co_return IntegrationResult{};
  }
  // Writes "start" before the optional delay and "started" after it, so the journal shows whether
  // another task began while this one waited. A throw skips "started", but fail_start still writes
  // it before returning the error.
  asio::awaitable<IntegrationResult> start() override {
    journal.add("start " + name);
    if (start_delay_ms > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(start_delay_ms));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (throw_in_start) throw std::runtime_error(name + " crashed");
    journal.add("started " + name);
    if (fail_start) co_return tl::unexpected(IntegrationError(name + " cannot start"));
    co_return IntegrationResult{};
  }
  // Writes "routes <name>" first, which lets the test prove this was never called after a failed
  // start. With routes unset it defers to the base class; otherwise the factory builds a Router
  // with GET /<name> answering 200 with the name.
  asio::awaitable<RouteFactory> register_routes() override {
    journal.add("routes " + name);
    if (!routes) co_return co_await Integration::register_routes();
    co_return std::make_shared<const std::function<Router()>>([n = name] {
      Router r;
      r.route(core::http::Method::Get, "/" + n,
              core::http::sync_handler([n](const core::http::RequestContext&) { return core::http::Response::text(200, n); }));
      return r;
    });
  }
};

// Keeps only error-level texts logged under the "qarno_server" target, which is where both tests
// expect failures to be reported.
std::vector<std::string> error_lines(const qarno::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records_of("qarno_server"))
    if (r.level == spdlog::level::err) out.push_back(r.text);
  return out;
}

// mijia fails setup yet hap is still set up afterwards, and exactly one error line names mijia's
// failure.
TEST(Integrations, SetupFailuresAreLoggedAndTheOthersStillRun) {
  qarno::testing::LogCapture logs;
  Journal journal;
  IntegrationList list;
  auto a = std::make_unique<Fake>("mijia", journal);
  a->fail_setup = true;
  list.push_back(std::move(a));
  list.push_back(std::make_unique<Fake>("hap", journal));
  run_sync(setup_integrations(list));
  EXPECT_EQ(journal.events, (std::vector<std::string>{"setup mijia", "setup hap"}));
  EXPECT_EQ(error_lines(logs), std::vector<std::string>{"integration setup error: mijia cannot set up"});
}

// Five fakes in a fixed order: slow (100 ms delay), failing (error result), crashing (throws),
// quick and none (default routes).
TEST(Integrations, StartRunsAllTasksAtOnceAndCollectsRoutesInIntegrationOrder) {
  qarno::testing::LogCapture logs;
  Journal journal;
  IntegrationList list;
  auto slow = std::make_unique<Fake>("slow", journal);
  slow->start_delay_ms = 100;
  slow->routes = true;
  auto failing = std::make_unique<Fake>("failing", journal);
  failing->fail_start = true;
  failing->routes = true;
  auto crashing = std::make_unique<Fake>("crashing", journal);
  crashing->throw_in_start = true;
  crashing->routes = true;
  auto quick = std::make_unique<Fake>("quick", journal);
  quick->routes = true;
  auto none = std::make_unique<Fake>("none", journal);
  list.push_back(std::move(slow));
  list.push_back(std::move(failing));
  list.push_back(std::move(crashing));
  list.push_back(std::move(quick));
  list.push_back(std::move(none));

  // The list is moved in and the integrations that survive come back together with their route
  // factories.
  auto started = run_sync(start_integrations(std::move(list)));

  std::vector<std::string> kept;
  // The cast holds because every element pushed above is a Fake.
  for (const auto& i : started.integrations) kept.push_back(static_cast<const Fake&>(*i).name);
  // Only crashing is dropped; failing stays in the list even though its start returned an error.
  EXPECT_EQ(kept, (std::vector<std::string>{"slow", "failing", "quick", "none"}));
  // Two factories: slow and quick. failing gets no register_routes call and none uses the base
  // default, so neither adds one.
  ASSERT_EQ(started.factories.size(), 2u);
  Router merged;
  // Each factory call builds a fresh Router; merging them must serve both /slow and /quick.
  for (const auto& f : started.factories) merged.merge((*f)());
  core::http::Request req;
  req.target = "/slow";
  EXPECT_EQ(run_sync(merged.handle(req)).body, "slow");
  req.target = "/quick";
  EXPECT_EQ(run_sync(merged.handle(req)).body, "quick");
  // The first factory belongs to slow, the first integration in the list, and holds its single
  // route.
  EXPECT_EQ((*started.factories[0])().route_count(), 1u);

  const auto& ev = journal.events;
  const auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  // slow waits 100 ms before "started slow", so "start quick" can only come earlier if all tasks
  // were launched before any was awaited.
  EXPECT_LT(at("start quick"), at("started slow")) << "every task runs before the first is awaited";
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "routes failing"), 0) << "no routes after a failed start";
  EXPECT_EQ(error_lines(logs), (std::vector<std::string>{"integration start error: failing cannot start",
                                                         "integration task join error: crashing crashed"}));
}

}  // namespace
}  // namespace qarno::server
