#pragma once
// How the HAP endpoints read characteristic values from the core, by the
// accessory's value mode: mapped devices are asked (with the state machine's
// own time-out for `Sync`, 100 ms for `SyncWrite`), virtual accessories and
// the bridge's own accessory give the values the core has stored.
//
// A view over the bridge's state machine; it keeps nothing of its own, so
// copies are cheap and any number of requests read at once.

#include "integration/qarno-hap/src/accessory/objects.hpp"
#include "qarno-core/src/state/state_machine.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

namespace qarno::hap::proto::tcp::api::handlers::value_service {

using types::value_mode::ValueMode;

// Attribute id -> value; null where nothing is known.
using ValueMap = std::unordered_map<std::string, nlohmann::json>;

// The attributes of one accessory, read together in its value mode.
struct ReadRequest {
  std::vector<std::string> attr_ids;
  ValueMode mode = ValueMode::State;
};

// The value a characteristic shows a controller: its attribute's value when
// `values` holds a known one, else its default; shaped for its format.
nlohmann::json characteristic_value(const accessory::objects::CharacteristicsObjectInner& characteristic,
                                    const ValueMap& values);

class ValueService {
 public:
  // A device of a `SyncWrite` accessory that has not answered by then is
  // shown with its stored values: a listing of many devices must not wait
  // seconds for one that is offline.
  static constexpr std::chrono::milliseconds kSyncWriteReadTimeout{100};

  explicit ValueService(core::state::StateMachine state_machine) : state_machine_(std::move(state_machine)) {}

  // A value for every id (one device read for all of them, or the stored
  // values); never fails, since the reads fall back to stored values. An id
  // given twice keeps its later value.
  boost::asio::awaitable<ValueMap> read_values(std::vector<std::string> attr_ids, ValueMode mode) const;

  // `read_values` for every request at once, so that a device that does not
  // answer costs its own time-out once, not once per accessory read before
  // it. The maps in request order.
  boost::asio::awaitable<std::vector<ValueMap>> read_all(std::vector<ReadRequest> requests) const;

  // The stored values; null where the core holds no state. Sends nothing.
  ValueMap state_read(const std::vector<std::string>& attr_ids) const;

 private:
  core::state::StateMachine state_machine_;
};

}  // namespace qarno::hap::proto::tcp::api::handlers::value_service

namespace qarno::hap::proto::tcp::api::handlers {
using value_service::characteristic_value;
using value_service::ReadRequest;
using value_service::ValueMap;
using value_service::ValueService;
}  // namespace qarno::hap::proto::tcp::api::handlers
