#pragma once
// The attribute state machine: the last known value of every registered
// attribute, in memory and in the store (table qarno_state). It answers reads
// from that cache or from the devices over the bus, sends write commands and
// reports their outcome, and turns device reports into change events.

#include "qarno-core/src/error.hpp"
#include "qarno-core/src/eventbus.hpp"
#include "qarno-core/src/model/attribute/attribute.hpp"
#include "qarno-repository/src/repository/qarno_state_repository.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarno::core::state {

// What `init_state` gives an attribute that has no stored value.
enum class MissingValue {
  ReadDevice,    // one read command over all such attributes; null where the device does not answer
  DefaultValue,  // the attribute's default value, without a command: for devices nobody answers for
};

// Why a write did not succeed.
enum class WriteError {
  Refused,        // the executing integration answered with success false (or not with a change answer)
  Timeout,        // no answer within the time-out
  ChannelClosed,  // the reply slot closed without an answer
  NoState,        // the attribute has no state; no command was sent
};
std::string_view to_string(WriteError error);

// Why `store_attr` did not take a value.
enum class StoreAttrError {
  NoState,  // the attribute has no state
  Refused,  // the store refused the value (the state writer logs and counts why)
};

// Shared handle; copies refer to the same state machine. When the last handle
// goes, the event task stops at once (its cancellation token is cancelled);
// per-attribute work already queued still finishes.
//
// Concurrency: every operation may be called from any thread at any time.
// The map of states is a sharded concurrent map whose locks are held only for
// a look-up or an insertion, never across a wait. Events of one attribute
// (its reports and its change events) are applied one after another in the
// order they were published; events of different attributes run in parallel.
class StateMachine {
 public:
  // Reply time-out of commands when a caller names none.
  static constexpr std::chrono::seconds kDefaultTimeout{2};

  // Subscribes to `bus` before it returns (so no event published after this
  // call is missed) and starts the event task on `executor`. `timeout` is the
  // reply time-out of commands that name none.
  static StateMachine create(boost::asio::any_io_executor executor, eventbus::Eventbus bus,
                             repository::repository::QarnoStateRepository repository,
                             std::chrono::nanoseconds timeout = kDefaultTimeout);

  std::chrono::nanoseconds timeout() const;

  // Creates (or replaces) the state of each attribute: the stored value when
  // the store has one, else (`missing` ReadDevice) the value one read command
  // over all the others obtains (null for an attribute the device did not
  // answer for), or (DefaultValue) the attribute's default value.
  //
  // Registering a device again gives an attribute that has a state the value
  // so found, unless a value of it was issued while the registration ran (a
  // report, `update_attr`, `store_attr`) or a `store_attr` value is still on
  // its way into memory: what the registration read may be older than those,
  // so memory keeps them and no value applied or committed meanwhile is lost.
  // Updates that took the state before the registration apply to the state
  // reads see.
  boost::asio::awaitable<void> init_state(std::string did, std::vector<model::attribute::AttributePtr> attributes,
                                          MissingValue missing = MissingValue::ReadDevice) const;

  // The id of the device whose registration created the attribute's state,
  // or none when the attribute has no state.
  std::optional<std::string> device_of(std::string_view attr_id) const;

  // The cached value, or none when the attribute has no state.
  std::optional<nlohmann::json> read_attr(std::string_view attr_id) const;
  // The cached value, or StateNotFound with the id.
  tl::expected<nlohmann::json, CoreError> read_attribute(std::string_view attr_id) const;

  // Values of the attributes as their devices report them now, one per id in
  // order, in one bus round trip. When the read fails or its answer does not
  // fit (success false, no values, a different count), the cached values
  // (null for ids without a state). No ids: an empty answer, nothing sent.
  boost::asio::awaitable<std::vector<nlohmann::json>> read_attributes_sync(std::vector<std::string> attr_ids) const;
  boost::asio::awaitable<std::vector<nlohmann::json>> read_attributes_sync_timeout(
      std::chrono::nanoseconds timeout, std::vector<std::string> attr_ids) const;

  // Asks the device to take `value` and waits up to the time-out for the
  // executing integration's answer. The stored state is not changed here: the
  // new value arrives with the device's report. `form` tags the requester
  // ("hap", "intent").
  boost::asio::awaitable<tl::expected<void, WriteError>> write_attribute_sync(std::string attr_id,
                                                                              nlohmann::json value,
                                                                              std::string form) const;

  // Replaces the cached value and stores it, completing once the store's
  // transaction has ended; an attribute without a state is left alone
  // (warning). A failure of the store is not the caller's: memory stays
  // current, the stored value older (the state writer logs and counts the
  // failure). Reports are stored the same way without anyone waiting.
  boost::asio::awaitable<void> update_attr(std::string attr_id, nlohmann::json value, std::string form) const;

  // Told the value a `store_attr` call brought into memory.
  using OnApplied = std::function<void(const nlohmann::json& value)>;

  // The value of an attribute that only the store keeps (no device reports
  // it): taken only once the store has committed it, so an answer sent
  // afterwards never promises a value that a crash or a restart would lose.
  // Until then, and for good when the store refuses it, reads show the value
  // before. Calls for one attribute, concurrent with each other and with
  // reports, leave memory and store with the same value.
  //
  // `on_applied` is called, on the caller's executor, at the moment this
  // call's value enters memory, and only when it differs from the value it
  // replaces there: not when a value issued after it was in memory already
  // (its value never shows), not when the store refused it. It runs while
  // the attribute's updates are held in order, so for one attribute the
  // calls come one after the other in the order their values entered memory,
  // and memory holds the value throughout the call (reads show it). It must
  // therefore be short, must not wait, and must not update that attribute
  // (`store_attr`, `update_attr`): that would wait for itself.
  boost::asio::awaitable<tl::expected<void, StoreAttrError>> store_attr(std::string attr_id, nlohmann::json value,
                                                                        OnApplied on_applied = {}) const;

  struct Inner;

 private:
  explicit StateMachine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace qarno::core::state
