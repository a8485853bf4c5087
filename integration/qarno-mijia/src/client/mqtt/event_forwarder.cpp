/*
 * Queues MIoT events pushed by a connection and hands them to the MIoT event sender, in push
 * order, from one coroutine started by start. Producers take the mutex, append an Item and ring
 * the bell. run pops under the same mutex, sleeps on the bell only when the deque is empty, and
 * sends outside the lock so a slow sender never holds up a pusher. reports_ counts the queued
 * property reports so push_report can refuse new ones at report_capacity_. close sets closed_; run
 * then drains what remains and returns.
 */
#include "integration/qarno-mijia/src/client/mqtt/event_forwarder.hpp"

#include "qarno-common/src/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace qarno::mijia::client::mqtt::event_forwarder {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Capacity 1 folds repeated rings into one pending wake-up; a failed try_send is harmless because
// run rechecks the deque before sleeping again.
struct EventForwarder::Bell {
  explicit Bell(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  Signal channel;
};

// Capacity 1 lets run post the result with try_send before the waiter has started waiting, so the
// result is not lost.
struct EventForwarder::Delivery::State {
  explicit State(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> channel;
};

// report marks items counted in reports_, so run can decrement the count when the item leaves;
// delivery is set only by push_tracked.
struct EventForwarder::Item {
  MiotEvent event;
  FailureLog failure;
  bool report = false;
  std::shared_ptr<Delivery::State> delivery{};
};

EventForwarder::EventForwarder(MiotEventSender sender, std::string_view log_target, std::size_t report_capacity,
                               asio::any_io_executor executor, Counter dropped)
    : sender_(std::move(sender)),
      log_target_(log_target),
      report_capacity_(report_capacity),
      bell_(std::make_shared<Bell>(std::move(executor))),
      dropped_(dropped ? std::move(dropped) : std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::shared_ptr<EventForwarder> EventForwarder::start(asio::any_io_executor executor, MiotEventSender sender,
                                                      std::string_view log_target, std::size_t report_capacity,
                                                      Counter dropped) {
  auto self = std::shared_ptr<EventForwarder>(
      new EventForwarder(std::move(sender), log_target, report_capacity, executor, std::move(dropped)));
  // run holds its own shared_ptr, so the forwarder lives until the task ends even after callers
  // drop theirs.
  asio::co_spawn(executor, run(self), asio::detached);
  return self;
}

void EventForwarder::enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    // After close an item is refused, and a tracked caller gets false at once instead of waiting
    // forever.
    if (closed_) {
      if (item.delivery) item.delivery->channel.try_send(boost::system::error_code{}, false);
      return;
    }
    if (item.report) ++reports_;
    items_.push_back(std::move(item));
  }
  // Rung outside the lock; a failed try_send only means a wake-up is already pending.
  bell_->channel.try_send(boost::system::error_code{});
}

void EventForwarder::push(MiotEvent event, FailureLog failure) { enqueue(Item{std::move(event), failure}); }

bool EventForwarder::push_report(PropertyReportEvent report, FailureLog failure) {
  {
    std::lock_guard lock(mutex_);
    if (reports_ >= report_capacity_) {
      // fetch_add returns the old value, so n is the new total: with 4 reports already dropped,
      // this one makes n = 5.
      const auto n = dropped_->fetch_add(1) + 1;
      QLOG_DYNAMIC(log_target_, ::spdlog::level::warn, "MIoT 事件队列已满，丢弃属性上报(已丢弃 {} 条): {}", n,
                   report.debug_string());
      return false;
    }
  }
  enqueue(Item{MiotEvent::property_report(std::move(report)), failure, true});
  return true;
}

EventForwarder::Delivery EventForwarder::push_tracked(MiotEvent event, FailureLog failure) {
  Delivery d;
  d.state_ = std::make_shared<Delivery::State>(bell_->channel.get_executor());
  enqueue(Item{std::move(event), failure, false, d.state_});
  return d;
}

asio::awaitable<bool> EventForwarder::Delivery::wait() {
  // The local copy keeps the channel alive across the suspension even if the Delivery is moved or
  // destroyed meanwhile.
  auto state = state_;
  auto [ec, ok] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // A receive error counts as not delivered, the same as a refused send.
  co_return !ec && ok;
}

void EventForwarder::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Ringing wakes run even with an empty deque, so it can see closed_ and return.
  bell_->channel.try_send(boost::system::error_code{});
}

std::size_t EventForwarder::waiting() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

asio::awaitable<void> EventForwarder::run(std::shared_ptr<EventForwarder> self) {
  for (;;) {
    std::optional<Item> item;
    bool closed = false;
    {
      std::lock_guard lock(self->mutex_);
      if (!self->items_.empty()) {
        item.emplace(std::move(self->items_.front()));
        self->items_.pop_front();
        if (item->report) --self->reports_;
      }
      // closed_ is read in the same critical section as the pop, so a close after this snapshot
      // still rings the bell and is not missed.
      closed = self->closed_;
    }
    if (!item) {
      // Returns only when the deque is empty and closed_ is set, so everything queued before close
      // is still sent.
      if (closed) co_return;
      // The receive result is ignored; any wake-up just loops back to recheck the deque.
      co_await self->bell_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto sent = co_await self->sender_.send(std::move(item->event));
    if (!sent) {
      const std::string what = sent.error().event ? sent.error().event->debug_string() : std::string("None");
      QLOG_DYNAMIC(item->failure.target, ::spdlog::level::err, "{}SendError({})", item->failure.prefix, what);
    }
    // A tracked caller gets true only when the send returned a value.
    if (item->delivery) item->delivery->channel.try_send(boost::system::error_code{}, sent.has_value());
  }
}

}  // namespace qarno::mijia::client::mqtt::event_forwarder
