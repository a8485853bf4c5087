/*
 * Turns core events into log text. debug_string writes an AttrReportEvent's fields, with the JSON
 * value in compact form, and event_name gives a short name for any CoreEvent.
 */
#include "qarno-core/src/eventbus/event.hpp"

#include "qarno-common/src/json.hpp"

namespace qarno::core::eventbus {

std::string debug_string(const AttrReportEvent& event) {
  return "AttrReportEvent { attr_id: " + nlohmann::json(event.attr_id).dump() +
         ", value: " + common::dump_compact(event.value) + ", timestamp: " + std::to_string(event.timestamp) + " }";
}

std::string_view event_name(const CoreEvent& event) {
  static constexpr std::string_view kNames[] = {
      "DeviceRegistered", "AttrValueChangeCmd", "AttrValueReadCmd", "AttrValueReadResp",
      "AttrValueChangeResp", "AttrValueChanged", "AttrReport",
  };
  // The variant's index() picks the entry, so kNames must follow CoreEvent's alternative order.
  // For example, an AttrReportEvent has index 6 and is logged as "AttrReport".
  return kNames[event.index()];
}

}  // namespace qarno::core::eventbus
