#include "qarno-ai/src/intent/handlers/list_devices.hpp"

#include "qarno-ai/src/types.hpp"

namespace qarno::ai {

void types::to_json(nlohmann::json& j, const DeviceItem& item) {
  j = nlohmann::json{{"did", item.did}, {"name", item.name}, {"device_type", item.device_type}};
}

namespace intent::handlers::list_devices {

std::string_view ListDevicesHandler::intent_type() const { return "QarnoListDevices"; }

std::string_view ListDevicesHandler::description() const {
  return "List Qarno core devices (did, name, device_type) for planning control intents.";
}

nlohmann::json ListDevicesHandler::slot_properties_schema() const { return nlohmann::json::object(); }

namespace {

// Holds its own copy of the core handle, not the handler's `this`.
boost::asio::awaitable<handler::IntentResult> list_all(qarno::core::context::CoreContext core) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& device : core.device_manager().list_devices()) {
    out.push_back(
        ai::types::DeviceItem{device->did(), device->info().name, std::string(device->device_type().as_ref())});
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<handler::IntentResult> ListDevicesHandler::handle(types::Intent) const {
  return list_all(core_);
}

}  // namespace intent::handlers::list_devices
}  // namespace qarno::ai
