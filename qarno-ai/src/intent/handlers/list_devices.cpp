#include "qarno-ai/src/intent/handlers/list_devices.hpp"

#include "qarno-ai/src/types.hpp"

namespace qarno::ai {

void types::to_json(nlohmann::json& j, const DeviceItem& item) {
  // Member by member: a braced list builds every pair as a temporary array
  // first, which costs the list of a hundred devices most of its time.
  j = nlohmann::json(nlohmann::json::value_t::object);
  j["did"] = item.did;
  j["name"] = item.name;
  j["device_type"] = item.device_type;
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
  const auto devices = core.device_manager().list_devices();
  nlohmann::json out = nlohmann::json::array();
  out.get_ref<nlohmann::json::array_t&>().reserve(devices.size());
  for (const auto& device : devices) {
    nlohmann::json& item = out.emplace_back(nlohmann::json::value_t::object);
    item["did"] = device->did();
    item["name"] = device->info().name;
    item["device_type"] = device->device_type().as_ref();
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<handler::IntentResult> ListDevicesHandler::handle(types::Intent) const {
  return list_all(core_);
}

}  // namespace intent::handlers::list_devices
}  // namespace qarno::ai
