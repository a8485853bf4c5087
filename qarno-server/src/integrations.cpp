/*
 * Runs the integrations' set-up one after another and their starts side by side, then gathers each
 * start's result in list order. start_one owns one integration for its whole run and returns it
 * with its route factory, or with a null factory when start failed. Each spawned task writes its
 * outcome or exception into a shared TaskSlot and signals the slot's channel. start_integrations
 * then awaits the slots in turn, so a slow early task delays only the gathering, not the other
 * tasks.
 */
#include "qarno-server/src/integrations.hpp"

#include "qarno-common/src/exception.hpp"
#include "qarno-common/src/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>

namespace qarno::server {
namespace {

namespace asio = boost::asio;
using qarno::common::exception_text;
using qarno::core::integration::Integration;
constexpr std::string_view kLogTarget = "qarno_server";

struct TaskOutcome {
  std::unique_ptr<Integration> integration;
  qarno::core::http::RouteFactory factory;
};

// Owns its integration for the task's life and hands it back.
asio::awaitable<TaskOutcome> start_one(std::unique_ptr<Integration> integration) {
  auto started = co_await integration->start();
  if (!started) {
    QLOG_ERROR(kLogTarget, "integration start error: {}", started.error().to_string());
    // The integration comes back even after a failed start: it is kept, and only its routes are
    // missing.
    co_return TaskOutcome{std::move(integration), nullptr};
  }
  auto factory = co_await integration->register_routes();
  co_return TaskOutcome{std::move(integration), std::move(factory)};
}

// One spawned task's end: its outcome or its exception, and a signal that
// the task has ended (the channel's lock orders the writes before the read).
struct TaskSlot {
  // Capacity 1 lets the completion handler's try_send store the single signal even when no receive
  // is waiting yet.
  explicit TaskSlot(const asio::any_io_executor& ex) : ended(ex, 1) {}
  std::exception_ptr failure;
  TaskOutcome outcome;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

}  // namespace

asio::awaitable<void> setup_integrations(const IntegrationList& integrations) {
  for (const auto& integration : integrations) {
    auto r = co_await integration->setup();
    if (!r) QLOG_ERROR(kLogTarget, "integration setup error: {}", r.error().to_string());
  }
}

asio::awaitable<StartedIntegrations> start_integrations(IntegrationList integrations) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<TaskSlot>> tasks;
  tasks.reserve(integrations.size());
  for (auto& integration : integrations) {
    auto slot = std::make_shared<TaskSlot>(executor);
    // The slot is shared with the vector, so it stays alive whichever side finishes first.
    asio::co_spawn(executor, start_one(std::move(integration)), [slot](std::exception_ptr e, TaskOutcome outcome) {
      slot->failure = e;
      slot->outcome = std::move(outcome);
      slot->ended.try_send(boost::system::error_code{});
    });
    tasks.push_back(std::move(slot));
  }
  StartedIntegrations out;
  for (auto& task : tasks) {
    // as_tuple returns the receive's error code as a value instead of throwing it.
    co_await task->ended.async_receive(asio::as_tuple(asio::use_awaitable));
    if (task->failure) {
      QLOG_ERROR(kLogTarget, "integration task join error: {}", exception_text(task->failure));
      continue;
    }
    // A null factory marks a failed start; that integration is still kept below.
    if (task->outcome.factory) out.factories.push_back(std::move(task->outcome.factory));
    out.integrations.push_back(std::move(task->outcome.integration));
  }
  co_return out;
}

}  // namespace qarno::server
