#pragma once
// A stand-in for the integration that executes core commands, for tests of
// anything that sends them (the state machine, the HomeKit endpoints, the
// voice intents). Free of the test framework, so test harness programs can
// use it too.

#include "qarno-core/src/eventbus.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qarno::core::testing {

// Plays the integration that executes commands: every command it receives is
// recorded (unless `record` is false: long runs that keep their own account)
// and handed to `answer`, which returns the answer to give (or none to stay
// silent). Runs until the bus closes.
class FakeIntegration : public std::enable_shared_from_this<FakeIntegration> {
 public:
  using Policy = std::function<std::optional<eventbus::CoreEvent>(const eventbus::CoreEvent& command)>;

  static std::shared_ptr<FakeIntegration> start(boost::asio::any_io_executor ex, const eventbus::Eventbus& bus,
                                                Policy answer, bool record = true) {
    auto self = std::make_shared<FakeIntegration>(bus, std::move(answer));
    self->record_ = record;
    boost::asio::co_spawn(ex, loop(self, bus.subscribe()), boost::asio::detached);
    return self;
  }

  FakeIntegration(eventbus::Eventbus bus, Policy answer) : bus_(std::move(bus)), answer_(std::move(answer)) {}

  std::vector<eventbus::CoreEvent> commands() {
    std::lock_guard l(mutex_);
    return commands_;
  }
  void stop() { stopped_ = true; }

 private:
  static boost::asio::awaitable<void> loop(std::shared_ptr<FakeIntegration> self, eventbus::Subscriber sub) {
    for (;;) {
      auto e = co_await sub.recv();
      if (self->stopped_) co_return;
      if (!e) {
        if (e.error().kind == eventbus::RecvError::Kind::Lagged) continue;
        co_return;
      }
      std::uint64_t id;
      if (auto* c = std::get_if<eventbus::AttrValueChangeCmdEvent>(&*e)) {
        id = c->cmd_id;
      } else if (auto* r = std::get_if<eventbus::AttrValueReadCmdEvent>(&*e)) {
        id = r->cmd_id;
      } else {
        continue;
      }
      if (self->record_) {
        std::lock_guard l(self->mutex_);
        self->commands_.push_back(*e);
      }
      if (auto answer = self->answer_(*e)) self->bus_.complete_request(id, std::move(*answer));
    }
  }

  eventbus::Eventbus bus_;
  Policy answer_;
  std::atomic<bool> stopped_{false};
  bool record_ = true;  // set before the loop starts
  std::mutex mutex_;
  std::vector<eventbus::CoreEvent> commands_;  // guarded by mutex_
};

}  // namespace qarno::core::testing
