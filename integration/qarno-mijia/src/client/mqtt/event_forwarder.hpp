#pragma once
// What one MQTT connection tells the integration, in order, without making
// the connection wait for the integration.
//
// The MIoT event queue holds 32 events and its single consumer (the MIoT
// event loop) may itself wait on this connection: subscribing a cloud
// gateway's devices waits for room in the connection's request queue,
// which only the connection's reconnect task drains. If that task waited
// for room in the MIoT queue, both would wait forever. So the reconnect
// task and its publish handler only push here, and a task of the
// forwarder's own hands the events on, in the order pushed, waiting for
// room as long as it takes.
//
// The wait is bounded in memory: at most `kReportCapacity` property reports
// wait here; a report beyond that is dropped, logged at warn level and
// counted. Connection events (connected, lost, back) are never dropped.

#include "integration/qarno-mijia/src/event/miot_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace qarno::mijia::client::mqtt::event_forwarder {

using event::MiotEvent;
using event::MiotEventSender;
using event::PropertyReportEvent;

inline constexpr std::size_t kReportCapacity = 1024;

class EventForwarder : public std::enable_shared_from_this<EventForwarder> {
 public:
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

  // Starts the forwarding task on `executor`. `log_target` is the target of
  // the forwarder's own lines (the drop warning); `dropped`, when given,
  // counts the dropped reports (it may outlive the forwarder).
  static std::shared_ptr<EventForwarder> start(boost::asio::any_io_executor executor, MiotEventSender sender,
                                               std::string_view log_target,
                                               std::size_t report_capacity = kReportCapacity,
                                               Counter dropped = nullptr);

  // Texts of the error line logged when the MIoT queue refuses an event
  // (its consumer is gone): `failure_prefix` followed by the send error's
  // debug form, at error level under `target`. Both are constants.
  struct FailureLog {
    std::string_view target;
    std::string_view prefix;
  };

  // A connection event; never dropped.
  void push(MiotEvent event, FailureLog failure);
  // A property report; false when it was dropped because too many wait.
  bool push_report(PropertyReportEvent report, FailureLog failure);
  // A connection event whose delivery the caller awaits: true once it is in
  // the MIoT queue, false when the queue refused it.
  class Delivery {
   public:
    boost::asio::awaitable<bool> wait();

   private:
    friend class EventForwarder;
    struct State;
    std::shared_ptr<State> state_;
  };
  Delivery push_tracked(MiotEvent event, FailureLog failure);

  // No more events are taken; what waits is still handed on, then the task
  // ends.
  void close();

  std::uint64_t dropped_reports() const { return dropped_->load(); }
  // Events waiting here.
  std::size_t waiting() const;

 private:
  struct Item;
  EventForwarder(MiotEventSender sender, std::string_view log_target, std::size_t report_capacity,
                 boost::asio::any_io_executor executor, Counter dropped);
  void enqueue(Item item);
  static boost::asio::awaitable<void> run(std::shared_ptr<EventForwarder> self);

  MiotEventSender sender_;
  std::string_view log_target_;
  std::size_t report_capacity_;
  struct Bell;
  std::shared_ptr<Bell> bell_;

  mutable std::mutex mutex_;
  std::deque<Item> items_;    // guarded by mutex_
  std::size_t reports_ = 0;   // guarded by mutex_: reports in items_
  bool closed_ = false;       // guarded by mutex_
  Counter dropped_;
};

}  // namespace qarno::mijia::client::mqtt::event_forwarder
