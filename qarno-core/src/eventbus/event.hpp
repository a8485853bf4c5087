#pragma once
// The messages of the core event bus. Every record owns its data: each
// receiver gets its own copy of texts and JSON values, while a device is
// shared.

#include "qarno-core/src/model/device/device.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qarno::core::eventbus {

// A device was registered with the registry.
struct DeviceRegistered {
  model::device::DevicePtr device;
};

// A request to set one attribute.
struct AttrValueChangeCmdEvent {
  std::uint64_t cmd_id = 0;
  std::string attr_id;
  std::string form;  // tag of the requester: "hap", "intent", ...
  nlohmann::json value;
  nlohmann::json old_value;  // the stored value when the request was made
};

// A request to read attributes from their devices; the answer lists them in
// this order. `deadline` is when the requester stops waiting: whoever
// executes the read stops waiting then too and releases what the read holds
// (an answer after it would find no reply slot). The latest time point
// means no deadline.
struct AttrValueReadCmdEvent {
  std::uint64_t cmd_id = 0;
  std::vector<std::string> attr_ids;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The answer to a read request. `attr_id` and `value` are left empty by the
// answering integration and never read by the core; `values` holds one pair
// per requested id, in request order.
struct AttrValueReadRespEvent {
  using Values = std::vector<std::pair<std::string, std::optional<nlohmann::json>>>;

  std::uint64_t cmd_id = 0;
  std::string attr_id;
  std::optional<nlohmann::json> value;
  bool success = false;
  std::optional<Values> values;

  static AttrValueReadRespEvent create(std::uint64_t cmd_id, std::string attr_id, std::optional<nlohmann::json> value,
                                       bool success, std::optional<Values> values) {
    return {cmd_id, std::move(attr_id), std::move(value), success, std::move(values)};
  }
};

// The answer to a change request.
struct AttrValueChangeResp {
  bool success = false;
};

// A stored value that changed; `old_value` is absent when the attribute had
// no state.
struct AttrValueChangedEvent {
  std::string attr_id;
  nlohmann::json value;
  std::optional<nlohmann::json> old_value;
};

// A value reported by a device, already in the core's form. The core does not
// interpret the time stamp.
struct AttrReportEvent {
  std::string attr_id;
  nlohmann::json value;
  std::uint64_t timestamp = 0;
};

// Debug form: the record name followed by its fields by name.
std::string debug_string(const AttrReportEvent& event);

// The message type of the bus, alternatives in this fixed order. The two
// answers (AttrValueReadRespEvent, AttrValueChangeResp) travel only through
// Eventbus::complete_request, never over the broadcast.
using CoreEvent = std::variant<DeviceRegistered,         // 0
                               AttrValueChangeCmdEvent,  // 1
                               AttrValueReadCmdEvent,    // 2
                               AttrValueReadRespEvent,   // 3
                               AttrValueChangeResp,      // 4
                               AttrValueChangedEvent,    // 5
                               AttrReportEvent>;         // 6

// Variant name of an event, for logs.
std::string_view event_name(const CoreEvent& event);

}  // namespace qarno::core::eventbus
