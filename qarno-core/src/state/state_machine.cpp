#include "qarno-core/src/state/state_machine.hpp"

#include "qarno-common/src/cancellation.hpp"
#include "qarno-common/src/json.hpp"
#include "qarno-common/src/log.hpp"
#include "qarno-core/src/state/state_writer.hpp"
#include "qarno-core/src/utils/concurrent_map.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <shared_mutex>

namespace qarno::core::state {
namespace {

constexpr std::string_view kLogTarget = "qarno_core::state::state_machine";

namespace asio = boost::asio;
using nlohmann::json;

// Ordering lanes for events. Events of one attribute always go to the same
// lane (by a hash of its id) and a lane runs its handlers one at a time in
// posting order; different lanes run in parallel on the worker threads.
constexpr std::size_t kLanes = 64;

// What a lane remembers of one attribute while change events it published
// for that attribute are still on their way back through the bus: for each,
// in publishing order, the number its report's value was issued under (0
// when the attribute had no state).
using ChangeTrack = std::deque<std::uint64_t>;

// The value of one attribute. `mutex` guards `value` and `did` for short
// copies only; `update_mutex` orders whole updates (memory, then store) so
// that memory and store end with the same value when updates race. Neither
// is held across a wait.
//
// Every value queued for the store gets the next number (`issued`, in queue
// order). A report's value enters memory at once; a stored-only value
// (`store_attr`) once its transaction has committed, and only when no value
// issued after it is in memory already (`applied`), so a late commit never
// brings back an older value.
//
// Registering the device again gives the same object a new value (see
// `init_states`) rather than a new object: an update that took this one
// before the registration still lands where reads look.
struct StateInner {
  StateInner(json v, std::string device_id) : value(std::move(v)), did(std::move(device_id)) {}

  mutable std::shared_mutex mutex;
  json value;       // guarded by mutex
  std::string did;  // guarded by mutex: the device whose registration set the state
  std::mutex update_mutex;
  std::uint64_t issued = 0;   // guarded by update_mutex
  std::uint64_t applied = 0;  // guarded by update_mutex: the number of the value in memory
  // Guarded by update_mutex: stored-only values issued whose call has not
  // yet settled (entered memory, been overtaken, or been refused).
  std::uint64_t waiting = 0;
};

// Shared handle of a state: taken out of the map and used without the map.
class State {
 public:
  State(json value, std::string did) : inner_(std::make_shared<StateInner>(std::move(value), std::move(did))) {}

  std::string did() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->did;
  }
  json read_value() const {
    std::shared_lock lock(inner_->mutex);
    return inner_->value;
  }
  // The value replaced, for the caller to drop outside the lock.
  json write_value(json value) const {
    std::unique_lock lock(inner_->mutex);
    return std::exchange(inner_->value, std::move(value));
  }
  std::mutex& update_mutex() const { return inner_->update_mutex; }
  // The caller holds update_mutex.
  std::uint64_t issue() const { return ++inner_->issued; }
  // The caller holds update_mutex: the number of the latest value issued.
  std::uint64_t issued() const { return inner_->issued; }
  // The caller holds update_mutex. A stored-only value: numbered, and
  // waiting until `settle`.
  std::uint64_t issue_waiting() const {
    ++inner_->waiting;
    return issue();
  }
  // The caller holds update_mutex.
  void settle() const { --inner_->waiting; }
  // The caller holds update_mutex. The value replaced, or none when a value
  // issued after `number` is in memory already.
  std::optional<json> apply(std::uint64_t number, json value) const {
    if (number <= inner_->applied) return std::nullopt;
    inner_->applied = number;
    return write_value(std::move(value));
  }

  // How many values have been issued so far: a registration's mark, taken
  // before it flushes the store and reads it.
  std::uint64_t mark() const {
    std::lock_guard order(inner_->update_mutex);
    return inner_->issued;
  }
  // A registration's value, read from the store (or the device, or the
  // default) after `mark` was taken. Taken only when no value has been issued
  // since and none is waiting to enter memory: otherwise what was read may be
  // older than a value already applied or committed, and memory already
  // holds, or is about to take, the newer one.
  void reinstate(std::uint64_t since, json value, std::string did) const {
    json replaced;  // dropped once the locks are released
    std::lock_guard order(inner_->update_mutex);
    {
      std::unique_lock lock(inner_->mutex);
      std::swap(inner_->did, did);
    }
    if (inner_->issued == since && inner_->waiting == 0) replaced = write_value(std::move(value));
  }
  bool same_as(const State& other) const { return inner_ == other.inner_; }

 private:
  std::shared_ptr<StateInner> inner_;
};

}  // namespace

std::string_view to_string(WriteError error) {
  switch (error) {
    case WriteError::Refused: return "write refused by the device";
    case WriteError::Timeout: return "write timed out";
    case WriteError::ChannelClosed: return "write reply channel closed";
    case WriteError::NoState: return "no state for the attribute";
  }
  return "write failed";
}

struct StateMachine::Inner {
  Inner(asio::any_io_executor executor, eventbus::Eventbus bus, repository::repository::QarnoStateRepository repo)
      : eventbus(std::move(bus)), repository(repo), writer(std::move(repo)) {
    for (auto& lane : lanes) lane.emplace(executor);
  }
  ~Inner() { cancel_token.cancel(); }

  utils::ConcurrentStringMap<State, 32> states;
  eventbus::Eventbus eventbus;
  repository::repository::QarnoStateRepository repository;  // reads; writes go through `writer`
  StateWriter writer;
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  common::CancellationToken cancel_token;
  // Held while a registration puts its values in place (never across a
  // wait); taken before any state's update mutex.
  std::mutex registration;
  using LaneEvent = std::variant<eventbus::AttrReportEvent, eventbus::AttrValueChangedEvent>;
  // A queue of its own rather than an Asio strand: a strand belongs to its
  // context's strand service, and a state machine that a handler pending on
  // another context keeps past its own context would hand the strand back to
  // a service that is gone. A lane touches its executor only to post a drain.
  struct Lane {
    explicit Lane(asio::any_io_executor ex) : executor(std::move(ex)) {}
    const asio::any_io_executor executor;
    std::mutex mutex;
    // Guarded by mutex. Events only, never a handle of the state machine:
    // what a stopped context never drains must not keep the machine alive.
    std::deque<LaneEvent> queue;
    bool draining = false;  // guarded by mutex: a drain is posted or running
    // Touched only by the drain, which runs one at a time.
    std::unordered_map<std::string, ChangeTrack, utils::StringHash, std::equal_to<>> tracks;
  };
  std::array<std::optional<Lane>, kLanes> lanes;

  Lane& lane_for(std::string_view attr_id) { return *lanes[std::hash<std::string_view>{}(attr_id) % kLanes]; }

  std::optional<json> read_attr(std::string_view attr_id) const {
    auto state = states.get(attr_id);
    if (!state) return std::nullopt;
    return state->read_value();
  }

  // Replaces the value in memory and queues it for the store: the number
  // the value was issued under, none when the attribute has no state. The
  // writer keeps the queue order, and the queue order is the memory order
  // (both under the state's update mutex), so the store ends with the value
  // memory ends with. With `unless_since`, a value issued after that number
  // (a report, `update_attr`, `store_attr`) wins: nothing is applied then.
  std::optional<std::uint64_t> update_attr(std::string_view attr_id, json value,
                                           std::optional<std::uint64_t> unless_since = std::nullopt) {
    auto state = states.get(attr_id);
    if (!state) {
      QLOG_WARN(kLogTarget, "State not found: {}", attr_id);
      return std::nullopt;
    }
    std::lock_guard order(state->update_mutex());
    if (unless_since && state->issued() != *unless_since) return std::nullopt;
    const auto number = state->issue();
    state->apply(number, value);
    // The value in memory is current either way; a failed store keeps the
    // older stored value until the next report.
    writer.store(std::string(attr_id), std::move(value));
    return number;
  }

  // Runs on the attribute's lane.
  void handle_report(Lane& lane, const eventbus::AttrReportEvent& report) {
    QLOG_DEBUG(kLogTarget, "State machine report: {}", eventbus::debug_string(report));
    auto old = read_attr(report.attr_id);
    const bool changed = !old || !common::json_equal(*old, report.value);
    if (changed) eventbus.publish(eventbus::AttrValueChangedEvent{report.attr_id, report.value, std::move(old)});
    const auto number = update_attr(report.attr_id, report.value);
    // Its change event comes back to this lane, after this handler.
    if (changed) lane.tracks[report.attr_id].push_back(number.value_or(0));
  }

  // Runs on the attribute's lane. A change event of ours comes back after the
  // report that caused it, whose value is in memory already; storing it again
  // is harmless unless a value of the attribute was issued after that
  // report's (a later report, `update_attr`, a `store_attr` whether it has
  // entered memory yet or not), which the older value would overwrite: an
  // acknowledged value would then not be what reads see. Such a superseded
  // change event is not stored; the check and the update are one step under
  // the state's update mutex.
  void handle_change(Lane& lane, eventbus::AttrValueChangedEvent& changed) {
    auto it = lane.tracks.find(changed.attr_id);
    if (it == lane.tracks.end()) {  // not one of ours
      update_attr(changed.attr_id, std::move(changed.value));
      return;
    }
    const std::uint64_t report_number = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) lane.tracks.erase(it);
    update_attr(changed.attr_id, std::move(changed.value), report_number);
  }
};

namespace {

using InnerPtr = std::shared_ptr<StateMachine::Inner>;

void drain_lane(const InnerPtr& inner, StateMachine::Inner::Lane& lane);

// Queues `event` on its attribute's lane, posting a drain unless one is on
// its way.
void post_to_lane(const InnerPtr& inner, StateMachine::Inner::Lane& lane, StateMachine::Inner::LaneEvent event) {
  {
    std::lock_guard lock(lane.mutex);
    lane.queue.push_back(std::move(event));
    if (lane.draining) return;
    lane.draining = true;
  }
  asio::post(lane.executor, [inner, &lane] { drain_lane(inner, lane); });
}

// Handles what the lane held when it began, then posts itself again if more
// came meanwhile, so a busy lane leaves the thread to others in between.
void drain_lane(const InnerPtr& inner, StateMachine::Inner::Lane& lane) {
  std::deque<StateMachine::Inner::LaneEvent> batch;
  {
    std::lock_guard lock(lane.mutex);
    batch.swap(lane.queue);
  }
  for (auto& event : batch) {
    try {
      if (auto* report = std::get_if<eventbus::AttrReportEvent>(&event))
        inner->handle_report(lane, *report);
      else
        inner->handle_change(lane, std::get<eventbus::AttrValueChangedEvent>(event));
    } catch (const std::exception& e) {
      // One event lost; the lane goes on with the next.
      QLOG_ERROR(kLogTarget, "State machine event failed: {}", e.what());
    }
  }
  {
    std::lock_guard lock(lane.mutex);
    if (lane.queue.empty()) {
      lane.draining = false;
      return;
    }
  }
  asio::post(lane.executor, [inner, &lane] { drain_lane(inner, lane); });
}

// Hands each event to its attribute's lane; never waits for the handling.
asio::awaitable<void> dispatch_events(std::weak_ptr<StateMachine::Inner> weak, eventbus::Subscriber& sub) {
  for (;;) {
    auto event = co_await sub.recv();
    if (!event) {
      switch (event.error().kind) {
        case eventbus::RecvError::Kind::Lagged:
          // The values of the lost reports are not stored; later reports
          // bring the attributes up to date.
          QLOG_WARN(kLogTarget, "State machine lagged, {} events lost", event.error().lost);
          continue;
        case eventbus::RecvError::Kind::Empty: continue;
        case eventbus::RecvError::Kind::Closed:
        case eventbus::RecvError::Kind::Cancelled: co_return;
      }
    }
    auto inner = weak.lock();
    if (!inner) co_return;
    if (auto* report = std::get_if<eventbus::AttrReportEvent>(&*event)) {
      post_to_lane(inner, inner->lane_for(report->attr_id), std::move(*report));
    } else if (auto* changed = std::get_if<eventbus::AttrValueChangedEvent>(&*event)) {
      post_to_lane(inner, inner->lane_for(changed->attr_id), std::move(*changed));
    }
  }
}

asio::awaitable<void> run_event_task(std::weak_ptr<StateMachine::Inner> weak, eventbus::Subscriber sub,
                                     common::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  co_await (dispatch_events(std::move(weak), sub) || token.cancelled());
  if (token.is_cancelled()) QLOG_INFO(kLogTarget, "State machine cancelled");
}

asio::awaitable<std::vector<json>> read_sync(InnerPtr inner, std::chrono::nanoseconds timeout,
                                             std::vector<std::string> attr_ids) {
  if (attr_ids.empty()) co_return std::vector<json>{};
  // Taken before the bus starts its own wait, so the executing side gives up
  // no later than this requester does.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = timeout < std::chrono::steady_clock::time_point::max() - now
                            ? now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)
                            : std::chrono::steady_clock::time_point::max();
  auto reply = co_await inner->eventbus.request(
      [&attr_ids, deadline](std::uint64_t cmd_id) -> eventbus::CoreEvent {
        QLOG_DEBUG(kLogTarget, "State machine read request cmd:{}", cmd_id);
        return eventbus::AttrValueReadCmdEvent{cmd_id, attr_ids, deadline};
      },
      timeout);

  std::vector<json> out;
  out.reserve(attr_ids.size());
  if (reply) {
    auto* resp = std::get_if<eventbus::AttrValueReadRespEvent>(&*reply);
    // Position alone counts: the ids of the pairs are not compared.
    if (resp && resp->success && resp->values && resp->values->size() == attr_ids.size()) {
      for (auto& [_, value] : *resp->values) out.push_back(value ? std::move(*value) : json(nullptr));
      co_return out;
    }
  }
  for (const auto& id : attr_ids) out.push_back(inner->read_attr(id).value_or(json(nullptr)));
  co_return out;
}

// A state registered before, and how many values it had issued when a new
// registration of its attribute began.
struct Earlier {
  State state;
  std::uint64_t mark = 0;
};

asio::awaitable<void> init_states(InnerPtr inner, std::string did, std::vector<model::attribute::AttributePtr> attributes,
                                  MissingValue missing_value) {
  std::vector<std::pair<model::attribute::AttributePtr, json>> found;
  std::vector<model::attribute::AttributePtr> missing;
  // Marked before the store is read: a value issued after the mark may be
  // missing from what the read finds, and must not be replaced by it.
  std::unordered_map<std::string, Earlier> earlier;
  for (auto& attr : attributes) {
    if (!attr) continue;
    if (auto state = inner->states.get(attr->iid()))
      earlier.insert_or_assign(attr->iid(), Earlier{*state, state->mark()});
  }
  // Values still queued for the store are what it holds for these ids.
  co_await inner->writer.flush();
  for (auto& attr : attributes) {
    if (!attr) continue;
    auto stored = inner->repository.get_value(attr->iid());
    if (stored && *stored) {
      found.emplace_back(attr, std::move(**stored));
    } else {
      // No row, a row that is not JSON, or a store error: all mean "ask the
      // device".
      QLOG_INFO(kLogTarget, "State not found: {} init, will try read or default", attr->iid());
      missing.push_back(attr);
    }
  }
  if (missing_value == MissingValue::DefaultValue) {
    for (auto& attr : missing) found.emplace_back(attr, attr->default_value());
  } else if (!missing.empty()) {
    std::vector<std::string> ids;
    ids.reserve(missing.size());
    for (auto& attr : missing) ids.push_back(attr->iid());
    auto values = co_await read_sync(inner, inner->timeout, ids);
    for (std::size_t i = 0; i < missing.size(); ++i)
      found.emplace_back(missing[i], i < values.size() ? std::move(values[i]) : missing[i]->default_value());
  }
  // Registrations of one attribute install one at a time, so a state that
  // is absent here is still absent at the insertion.
  std::lock_guard installing(inner->registration);
  for (auto& [attr, value] : found) {
    auto current = inner->states.get(attr->iid());
    if (!current) {
      inner->states.insert(attr->iid(), State(std::move(value), did));
      continue;
    }
    // A state that another registration made after the mark has issued
    // every value of its own since then.
    auto it = earlier.find(attr->iid());
    const std::uint64_t since = it != earlier.end() && it->second.state.same_as(*current) ? it->second.mark : 0;
    current->reinstate(since, std::move(value), did);
  }
}

asio::awaitable<tl::expected<void, StoreAttrError>> store_state(InnerPtr inner, std::string attr_id, json value,
                                                                StateMachine::OnApplied on_applied) {
  auto state = inner->states.get(attr_id);
  if (!state) {
    QLOG_WARN(kLogTarget, "State not found: {}", attr_id);
    co_return tl::unexpected(StoreAttrError::NoState);
  }
  // Settles this call however it ends, a coroutine destroyed in its wait
  // included: a call counted as waiting for good would keep every later
  // registration from giving the attribute its stored value.
  struct Waiting {
    const State& state;
    bool settled = true;  // until the value is issued
    ~Waiting() {
      if (settled) return;
      std::lock_guard order(state.update_mutex());
      state.settle();
    }
  } waiting{*state};
  std::uint64_t number = 0;
  auto stored = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(StoreResult)>(
      [&](auto handler) {
        std::lock_guard order(state->update_mutex());
        number = state->issue_waiting();
        waiting.settled = false;
        inner->writer.store(attr_id, value, std::move(handler));
      },
      asio::use_awaitable);
  std::lock_guard order(state->update_mutex());
  state->settle();
  waiting.settled = true;
  if (!stored) co_return tl::unexpected(StoreAttrError::Refused);
  // Compared with what memory really held, not with a read made before the
  // wait: a report or another write may have changed it meanwhile.
  auto replaced = state->apply(number, on_applied ? value : std::move(value));
  if (on_applied && replaced && !common::json_equal(*replaced, value)) {
    // The value is in memory whatever the callback does; its failure is
    // not the store's.
    try {
      on_applied(value);
    } catch (const std::exception& e) {
      QLOG_ERROR(kLogTarget, "store_attr: handling the applied value of {} failed: {}", attr_id, e.what());
    } catch (...) {
      QLOG_ERROR(kLogTarget, "store_attr: handling the applied value of {} failed", attr_id);
    }
  }
  co_return tl::expected<void, StoreAttrError>{};
}

asio::awaitable<tl::expected<void, WriteError>> write_sync(InnerPtr inner, std::string attr_id, json value,
                                                            std::string form) {
  QLOG_INFO(kLogTarget, "write_attribute: attr_id={} value={} form={}", attr_id, common::dump_compact(value), form);
  auto state = inner->states.get(attr_id);
  if (!state) {
    QLOG_WARN(kLogTarget, "write_attribute: no state for attr_id={} (form={})", attr_id, form);
    co_return tl::unexpected(WriteError::NoState);
  }
  json old_value = state->read_value();
  auto reply = co_await inner->eventbus.request(
      [&](std::uint64_t cmd_id) -> eventbus::CoreEvent {
        QLOG_INFO(kLogTarget, "State machine write request cmd_id:{}", cmd_id);
        return eventbus::AttrValueChangeCmdEvent{cmd_id, attr_id, form, value, std::move(old_value)};
      },
      inner->timeout);
  if (!reply) {
    QLOG_ERROR(kLogTarget, "Error writing attribute: {},e:{}", attr_id, eventbus::debug_string(reply.error()));
    co_return tl::unexpected(reply.error() == eventbus::RequestError::Timeout ? WriteError::Timeout
                                                                               : WriteError::ChannelClosed);
  }
  auto* resp = std::get_if<eventbus::AttrValueChangeResp>(&*reply);
  if (!resp || !resp->success) {
    QLOG_WARN(kLogTarget, "write_attribute: refused attr_id={} (form={})", attr_id, form);
    co_return tl::unexpected(WriteError::Refused);
  }
  co_return tl::expected<void, WriteError>{};
}

}  // namespace

StateMachine StateMachine::create(asio::any_io_executor executor, eventbus::Eventbus bus,
                                  repository::repository::QarnoStateRepository repository,
                                  std::chrono::nanoseconds timeout) {
  auto inner = std::make_shared<Inner>(executor, std::move(bus), std::move(repository));
  inner->timeout = timeout;
  auto sub = inner->eventbus.subscribe();
  // On a strand of its own: the race with the token cancels one branch from
  // the other, which must not run on two threads at once.
  asio::co_spawn(asio::make_strand(executor), run_event_task(inner, std::move(sub), inner->cancel_token),
                 asio::detached);
  return StateMachine(std::move(inner));
}

std::chrono::nanoseconds StateMachine::timeout() const { return inner_->timeout; }

std::optional<std::string> StateMachine::device_of(std::string_view attr_id) const {
  auto state = inner_->states.get(attr_id);
  if (!state) return std::nullopt;
  return state->did();
}

asio::awaitable<void> StateMachine::init_state(std::string did, std::vector<model::attribute::AttributePtr> attributes,
                                               MissingValue missing) const {
  return init_states(inner_, std::move(did), std::move(attributes), missing);
}

std::optional<json> StateMachine::read_attr(std::string_view attr_id) const { return inner_->read_attr(attr_id); }

tl::expected<json, CoreError> StateMachine::read_attribute(std::string_view attr_id) const {
  auto value = inner_->read_attr(attr_id);
  if (!value) return tl::unexpected(CoreError::state_not_found(std::string(attr_id)));
  return std::move(*value);
}

asio::awaitable<std::vector<json>> StateMachine::read_attributes_sync(std::vector<std::string> attr_ids) const {
  return read_sync(inner_, inner_->timeout, std::move(attr_ids));
}

asio::awaitable<std::vector<json>> StateMachine::read_attributes_sync_timeout(std::chrono::nanoseconds timeout,
                                                                              std::vector<std::string> attr_ids) const {
  return read_sync(inner_, timeout, std::move(attr_ids));
}

asio::awaitable<tl::expected<void, WriteError>> StateMachine::write_attribute_sync(std::string attr_id, json value,
                                                                                   std::string form) const {
  return write_sync(inner_, std::move(attr_id), std::move(value), std::move(form));
}

asio::awaitable<tl::expected<void, StoreAttrError>> StateMachine::store_attr(std::string attr_id, json value,
                                                                             OnApplied on_applied) const {
  return store_state(inner_, std::move(attr_id), std::move(value), std::move(on_applied));
}

asio::awaitable<void> StateMachine::update_attr(std::string attr_id, json value, std::string form) const {
  (void)form;  // the requester tag is not used by updates
  auto inner = inner_;
  if (!inner->update_attr(attr_id, value)) co_return;
  // Queued behind the value just written (or a later one of the same
  // attribute): done once that is committed.
  co_await inner->writer.flush();
}

}  // namespace qarno::core::state
